#include "updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "install.h"
#include "manifest.h"
#include "minisign.h"
#include "testing/http_server.h"
#include "testing/temp.h"

namespace mindloft::desktop::update {
namespace {

namespace fs = std::filesystem;
using knowledge_core::testing::HttpServer;
using knowledge_core::testing::TempDir;

const std::string kSignatureMessage = "받은 파일의 서명이 맞지 않아 설치하지 않았습니다.";
const std::string kUnreadable = "업데이트 정보를 읽지 못했습니다.";
const std::string kUnreachable = "업데이트 서버에 연결하지 못했습니다. 인터넷 연결을 확인하세요.";
const std::string kInstallFailed = "업데이트를 설치하지 못했습니다.";

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string shell_word(const fs::path& p) { return "'" + p.string() + "'"; }

// One entry of an archive made for a test.
struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string content;
  std::string link;       // symlink target
  std::string hardlink;   // hard link target
};

std::string make_archive(const std::vector<Entry>& entries) {
  std::vector<char> buffer(1 << 22);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.type == AE_IFDIR ? 0755 : 0755);
    if (!e.link.empty()) archive_entry_set_symlink(entry, e.link.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
    archive_entry_set_size(entry, e.type == AE_IFREG && e.hardlink.empty() ? e.content.size() : 0);
    archive_write_header(a, entry);
    if (e.type == AE_IFREG && e.hardlink.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

std::string good_archive(std::string_view marker = "new") {
  return make_archive({{"MindloftApp", AE_IFREG, "#!/bin/sh\necho " + std::string(marker) + "\n"},
                       {"mindloft", AE_IFREG, "cli"},
                       {"icons", AE_IFDIR},
                       {"icons/128x128.png", AE_IFREG, "png"},
                       {"icons/current.png", AE_IFLNK, "", "128x128.png"},
                       {"mindloft.desktop", AE_IFREG, "[Desktop Entry]\n"}});
}

// A password-less minisign key pair made by Debian's minisign, once per test program.
class Keys {
 public:
  static Keys& get() {
    static Keys keys;
    return keys;
  }
  std::string public_key;  // base64 of the public-key file

  // The base64 of the .minisig file minisign writes for `bytes`.
  std::string sign(std::string_view bytes, const std::string& trusted_comment, bool legacy = false) const {
    const auto file = dir_.write("payload-" + std::to_string(counter_++), bytes);
    const auto command = "minisign -S -q " + std::string(legacy ? "-l " : "") + "-s " + shell_word(dir_ / "key") +
                         " -m " + shell_word(file) + " -t '" + trusted_comment + "' -x " + shell_word(file.string() + ".sig");
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return base64(read_file(file.string() + ".sig"));
  }

 private:
  Keys() {
    const auto command = "minisign -G -W -q -p " + shell_word(dir_ / "key.pub") + " -s " + shell_word(dir_ / "key") +
                         " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    public_key = base64(read_file(dir_ / "key.pub"));
  }
  TempDir dir_;
  mutable int counter_ = 0;
};

TEST(Minisign, KeyIsTheLengthTheUpdaterExpects) { EXPECT_EQ(Keys::get().public_key.size(), 152u); }

TEST(Minisign, GoodSignaturesInBothFormsAndEveryWayOfBreakingThem) {
  const auto& keys = Keys::get();
  const std::string message = good_archive();
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed" : "prehashed ED");
    const auto signature = keys.sign(message, "version:0.2.0 target:linux-x86_64", legacy);
    const auto good = minisign::verify(keys.public_key, signature, message);
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(good->trusted_comment, "version:0.2.0 target:linux-x86_64");

    std::string changed = message;
    changed[changed.size() / 2] ^= 0x01;
    EXPECT_EQ(minisign::verify(keys.public_key, signature, changed).error().message, kSignatureMessage);

    // A trusted comment rewritten after signing breaks the global signature.
    std::string file;
    std::vector<unsigned char> raw(signature.size());
    size_t length = 0;
    sodium_base642bin(raw.data(), raw.size(), signature.data(), signature.size(), nullptr, &length, nullptr,
                      sodium_base64_VARIANT_ORIGINAL);
    file.assign(reinterpret_cast<const char*>(raw.data()), length);
    const auto at = file.find("version:0.2.0");
    ASSERT_NE(at, std::string::npos);
    file.replace(at, 13, "version:0.9.0");
    EXPECT_EQ(minisign::verify(keys.public_key, base64(file), message).error().message, kSignatureMessage);
  }
  EXPECT_FALSE(minisign::verify(keys.public_key, "not base64 at all!", message).has_value());
  EXPECT_FALSE(minisign::verify("", keys.sign(message, "x"), message).has_value());
}

TEST(Manifest, Offers) {
  struct Case {
    std::string manifest;
    std::optional<std::string> version;  // offered version, none for "no update"
    bool error = false;
  };
  const std::string platforms = R"("platforms":{"linux-x86_64":{"url":"https://h/a.tar.gz","signature":"c2ln"}})";
  const std::vector<Case> cases = {
      {R"({"version":"0.2.0",)" + platforms + "}", "0.2.0"},
      {R"({"version":"v0.1.1","url":"https://h/a.tar.gz","signature":"c2ln","notes":"고침"})", "v0.1.1"},
      {R"({"version":"0.1.0",)" + platforms + "}", std::nullopt},
      {R"({"version":"0.0.9",)" + platforms + "}", std::nullopt},
      {R"({"version":"0.2.0","platforms":{"darwin-aarch64":{"url":"https://h/a","signature":"s"}}})", {}, true},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://h/a"}}})", {}, true},
      {R"({"version":"zwei",)" + platforms + "}", {}, true},
      {R"({"url":"https://h/a","signature":"s"})", {}, true},
      {"<html>garbage</html>", {}, true},
      {"[]", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    const auto got = offered(c.manifest, "0.1.0");
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, kUnreadable);
      EXPECT_EQ(got.error().code, "UPDATE_UNAVAILABLE");
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->has_value() ? std::optional((*got)->version) : std::nullopt, c.version);
  }
}

TEST(Manifest, VersionOrderAndTrustedComment) {
  EXPECT_EQ(compare_versions("0.10.0", "0.9.9"), 1);
  EXPECT_EQ(compare_versions("1.0", "1.0.0"), 0);
  EXPECT_EQ(compare_versions("1.0.0-beta", "1.0.0"), -1);
  EXPECT_EQ(compare_versions("1.0.1-beta", "1.0.0"), 1);
  EXPECT_EQ(compare_versions("1..0", "1.0"), std::nullopt);
  EXPECT_EQ(compare_versions("1.0 ", "1.0"), std::nullopt);

  EXPECT_TRUE(names_release("timestamp:1 version:0.2.0 target:linux-x86_64", "0.2.0"));
  EXPECT_FALSE(names_release("version:0.2.0", "0.2.0"));
  EXPECT_FALSE(names_release("version:0.2.0 target:darwin-aarch64", "0.2.0"));
  EXPECT_FALSE(names_release("version:0.2.01 target:linux-x86_64", "0.2.0"));
  EXPECT_FALSE(names_release("version:0.3.0 target:linux-x86_64", "0.2.0"));
}

// A served update: the manifest at /latest.json and the archive at /app.tar.gz.
struct Served {
  HttpServer server;
  std::string archive = good_archive();
  TempDir install;
  FoundUpdate found;
  std::vector<fs::path> restarted;
  int model_host_stops = 0;

  void offer(const std::string& version, const std::string& trusted, HttpServer::Reply archive_reply = {}) {
    const auto signature = Keys::get().sign(archive, trusted);
    nlohmann::json manifest = {{"version", version},
                               {"notes", "여러 가지를 고쳤습니다."},
                               {"platforms",
                                {{"linux-x86_64", {{"url", server.url("/app.tar.gz")}, {"signature", signature}}}}}};
    server.serve("/latest.json", {.body = manifest.dump()});
    if (archive_reply.body.empty()) archive_reply.body = archive;
    server.serve("/app.tar.gz", archive_reply);
  }

  Updater updater() {
    Settings s;
    s.endpoint = server.url("/latest.json");
    s.public_key = Keys::get().public_key;
    s.install_dir = install.path() / "Mindloft";
    s.stall_timeout = std::chrono::milliseconds(1'000);
    s.stop_model_host = [this] { ++model_host_stops; };
    s.restart = [this](const fs::path& program) -> knowledge_core::Result<void> {
      restarted.push_back(program);
      return {};
    };
    return Updater(std::move(s));
  }
};

TEST(Updater, CheckAnswers) {
  struct Case {
    const char* name;
    HttpServer::Reply reply;
    std::optional<std::string> message;  // error message, none for "no update"
  };
  const std::vector<Case> cases = {
      {"204", {.status = 204}, std::nullopt},
      {"older", {.body = R"({"version":"0.0.1","url":"https://h/a","signature":"s"})"}, std::nullopt},
      {"garbage", {.body = "not json"}, kUnreadable},
      {"no entry", {.body = R"({"version":"0.2.0","platforms":{}})"}, kUnreadable},
      {"500", {.status = 500, .body = "oops"}, kUnreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s;
    s.found.slot = Found{Release{"0.0.5", {}, "https://h/a", "s"}, "0.1.0", std::string("old bytes")};
    s.server.serve("/latest.json", c.reply);
    const auto got = s.updater().check(s.found, false);
    if (c.message) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, *c.message);
      EXPECT_TRUE(s.found.slot.has_value()) << "a failed check keeps the slot";
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_FALSE(got->has_value());
      EXPECT_FALSE(s.found.slot.has_value()) << "no update empties the slot";
    }
  }
  Settings none;
  FoundUpdate slot;
  EXPECT_EQ(Updater(none).check(slot, true).error().message, "이 빌드에는 업데이트를 확인할 주소가 없습니다.");
}

TEST(Updater, FoundUpdateMovesThroughCheckDownloadAndInstall) {
  Served s;
  s.offer("0.2.0", "version:0.2.0 target:linux-x86_64");
  fs::create_directories(s.install.path() / "Mindloft");
  s.install.write("Mindloft/MindloftApp", "old");
  s.install.write("Mindloft/stale-file", "old");
  const auto updater = s.updater();

  EXPECT_EQ(updater.download(s.found, {}).error().message, "먼저 업데이트를 확인하세요.");
  EXPECT_EQ(updater.install(s.found).error().message, "먼저 업데이트를 받으세요.");

  const auto info = updater.check(s.found, true);
  ASSERT_TRUE(info.has_value() && info->has_value());
  EXPECT_EQ((*info)->to_json().dump(),
            R"({"version":"0.2.0","currentVersion":"0.1.0","notes":"여러 가지를 고쳤습니다."})");

  std::vector<DownloadProgress> sent;
  ASSERT_TRUE(updater.download(s.found, [&](const DownloadProgress& p) { sent.push_back(p); }).has_value());
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().done, s.archive.size());
  EXPECT_EQ(sent.back().total, s.archive.size());
  EXPECT_EQ(sent.back().to_json().dump(), R"({"done":)" + nlohmann::json(double(s.archive.size())).dump() + R"(,"total":)" + nlohmann::json(double(s.archive.size())).dump() + "}");

  // Same version again keeps the bytes; the next download does nothing.
  ASSERT_TRUE(updater.check(s.found, false).has_value());
  sent.clear();
  ASSERT_TRUE(updater.download(s.found, [&](const DownloadProgress& p) { sent.push_back(p); }).has_value());
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(s.server.requests_for("/app.tar.gz"), 1u);

  const auto installed = updater.install(s.found);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(s.model_host_stops, 1);
  ASSERT_EQ(s.restarted.size(), 1u);
  EXPECT_EQ(s.restarted[0], s.install.path() / "Mindloft" / "MindloftApp");
  EXPECT_EQ(s.install.read("Mindloft/MindloftApp"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(fs::read_symlink(s.install.path() / "Mindloft/icons/current.png"), "128x128.png");
  EXPECT_FALSE(fs::exists(s.install.path() / "Mindloft/stale-file"));
  EXPECT_EQ(std::distance(fs::directory_iterator(s.install.path()), fs::directory_iterator()), 1)
      << "no staging folder is left beside the install folder";
  EXPECT_EQ(updater.install(s.found).error().message, "먼저 업데이트를 받으세요.") << "the bytes were taken";
}

TEST(Updater, DownloadFailuresStoreNothing) {
  struct Case {
    const char* name;
    std::string trusted;
    HttpServer::Reply reply;
    std::string message;
  };
  std::string changed = good_archive();
  changed[changed.size() / 2] ^= 0x20;
  const std::vector<Case> cases = {
      {"wrong signed version", "version:0.3.0 target:linux-x86_64", {}, kSignatureMessage},
      {"no target in the signed comment", "version:0.2.0", {}, kSignatureMessage},
      {"one byte changed", "version:0.2.0 target:linux-x86_64", {.body = changed}, kSignatureMessage},
      {"500", "version:0.2.0 target:linux-x86_64", {.status = 500, .body = "x"}, kUnreachable},
      {"stall", "version:0.2.0 target:linux-x86_64", {.body = good_archive(), .stall_after = 100}, kUnreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s;
    s.offer("0.2.0", c.trusted, c.reply);
    const auto updater = s.updater();
    ASSERT_TRUE(updater.check(s.found, false).has_value());
    const auto got = updater.download(s.found, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.message);
    ASSERT_TRUE(s.found.slot.has_value());
    EXPECT_FALSE(s.found.slot->bytes.has_value());
  }
}

TEST(Updater, ProgressWithoutContentLengthHasNoTotal) {
  Served s;
  s.offer("0.2.0", "version:0.2.0 target:linux-x86_64", {.body = good_archive(), .send_length = false});
  auto settings = s.updater().settings();
  settings.progress_interval = std::chrono::milliseconds(0);
  const Updater updater(settings);
  ASSERT_TRUE(updater.check(s.found, false).has_value());
  std::vector<DownloadProgress> sent;
  ASSERT_TRUE(updater.download(s.found, [&](const DownloadProgress& p) { sent.push_back(p); }).has_value());
  ASSERT_FALSE(sent.empty());
  EXPECT_FALSE(sent.back().total.has_value());
  EXPECT_EQ(sent.back().done, s.archive.size());
  EXPECT_EQ(sent.back().to_json().dump(), R"({"done":)" + nlohmann::json(double(s.archive.size())).dump() + R"(,"total":null})");
}

TEST(Updater, ArchiveAddressMustBeHttpsOrLoopback) {
  Served s;
  s.server.serve("/latest.json",
                 {.body = R"({"version":"0.2.0","url":"http://example.invalid/a.tar.gz","signature":"c2ln"})"});
  const auto updater = s.updater();
  ASSERT_TRUE(updater.check(s.found, false).has_value());
  EXPECT_EQ(updater.download(s.found, {}).error().message, kInstallFailed);
}

TEST(Install, HostileEntriesAreRefusedAndTheProgramStaysAsItWas) {
  const std::vector<std::pair<const char*, std::vector<Entry>>> cases = {
      {"absolute path", {{"MindloftApp", AE_IFREG, "x"}, {"/tmp/evil", AE_IFREG, "x"}}},
      {"parent step", {{"MindloftApp", AE_IFREG, "x"}, {"icons/../../evil", AE_IFREG, "x"}}},
      {"link out", {{"MindloftApp", AE_IFREG, "x"}, {"icons", AE_IFDIR}, {"icons/l", AE_IFLNK, "", "../../x"}}},
      {"absolute link", {{"MindloftApp", AE_IFREG, "x"}, {"l", AE_IFLNK, "", "/etc/passwd"}}},
      {"hard link", {{"MindloftApp", AE_IFREG, "x"}, {"h", AE_IFREG, "", "", "/etc/passwd"}}},
      {"device", {{"MindloftApp", AE_IFREG, "x"}, {"null", AE_IFCHR}}},
      {"fifo", {{"MindloftApp", AE_IFREG, "x"}, {"pipe", AE_IFIFO}}},
      {"no program", {{"mindloft", AE_IFREG, "x"}}},
      {"program is a folder", {{"MindloftApp", AE_IFDIR}}},
  };
  for (const auto& [name, entries] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    dir.write("app/MindloftApp", "old");
    const auto got = install_archive(make_archive(entries), dir / "app");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, kInstallFailed);
    EXPECT_EQ(dir.read("app/MindloftApp"), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
  TempDir dir;
  dir.write("app/MindloftApp", "old");
  EXPECT_FALSE(install_archive("not an archive", dir / "app").has_value());
  EXPECT_EQ(dir.read("app/MindloftApp"), "old");
}

TEST(Install, AFolderWeCannotWriteIsRefusedWithoutAskingForPrivileges) {
  TempDir dir;
  dir.write("locked/app/MindloftApp", "old");
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir.path(), fs::perms::others_exec, fs::perm_options::add);
  const auto archive = good_archive();
  // Root may write anywhere, so the install runs as an unprivileged user in a child.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    const auto got = install_archive(archive, dir / "locked" / "app");
    _exit(!got && got.error().message == "앱을 바꿀 권한이 없어 설치하지 않았습니다." ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  fs::permissions(dir / "locked", fs::perms::owner_all, fs::perm_options::add);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(dir.read("locked/app/MindloftApp"), "old");
}

}  // namespace
}  // namespace mindloft::desktop::update
