// Where the model host of a state folder listens.
#pragma once

#include <filesystem>

namespace knowledge_core::model_host {

// "<state>/model-host.sock" when that path is at most 100 bytes long; else
// "mlf-model-<16 hex digits>.sock" in the temporary folder ($TMPDIR, else
// /tmp), the digits the first 8 bytes of the SHA-256 of the state folder
// path exactly as given. The same path gives the same socket everywhere.
std::filesystem::path socket_path(const std::filesystem::path& state);

// "<state>/model-host.lock": held by the running host for its whole life.
std::filesystem::path lock_path(const std::filesystem::path& state);

}  // namespace knowledge_core::model_host
