// Checking minisign signatures with libsodium: the prehashed "ED" form and the
// legacy "Ed" form. Keys and signatures arrive as the base64 of their files
// (the text minisign writes), as the update manifest carries them.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace mindloft::desktop::minisign {

// What a good signature vouches for besides the bytes: its trusted comment.
struct Signed {
  std::string trusted_comment;
};

// Verifies `message` against the signature with the public key. Every way
// of failing (undecodable text, another key, a wrong signature over the
// bytes or over the trusted comment) is the one signature error of the
// updater.
[[nodiscard]] knowledge_core::Result<Signed> verify(std::string_view public_key_file_base64,
                                                    std::string_view signature_file_base64,
                                                    std::string_view message);

// The error every failed check answers.
knowledge_core::VaultError signature_error();

}  // namespace mindloft::desktop::minisign
