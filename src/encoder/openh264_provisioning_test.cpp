// Finding and downloading the OpenH264 library, against a real HTTP server on 127.0.0.1 and real folders.

#include "encoder/openh264_provisioning.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "encoder/bzip2_decoder.h"
#include "platform/files.h"
#include "platform/openh264_library.h"
#include "platform/process.h"
#include "tests/support/download_files.h"
#include "tests/support/environment.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace dravonik::encoder {
namespace {

using platform::JoinPath;
using Server = LoopbackHttpServer;

// Parent folders are made first because an ofstream does not create them. The stream is a
// temporary, so the file is flushed and closed when the statement ends and the code under test can
// open it at once. Binary mode keeps newline bytes as they are on Windows.
void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(std::filesystem::path(path), std::ios::binary) << content;
}

// Every file below the folder, as paths relative to it.
std::vector<std::string> filesBelow(const std::string& folder) {
  // generic_string gives forward slashes on each platform, so expected lists can be written one
  // way. The sort is needed because directory iteration has no defined order. Empty folders do not
  // show in the result, and a missing folder makes the iterator throw.
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(std::filesystem::relative(entry.path(), folder).generic_string());
  }
  std::ranges::sort(files);
  return files;
}

// Three candidate places and a system copy in a temporary folder, none of them present yet, and a stand-in library:
// 300 KB of varied bytes, so that the compressed body and the decompressed file both come in several pieces.
class Provisioning : public ::testing::Test {
 protected:
  Provisioning() {
    // The fixed seed gives the same bytes, and so the same digest and compressed body, on every
    // run. Drawing from 16 letters leaves about half of each byte as noise, so the body stays
    // large; a constant filler would shrink to almost nothing.
    std::mt19937 random(7);
    for (int i = 0; i < 300 * 1024; ++i) library += static_cast<char>(random() % 16 + 'a');
    body = Bzip2Compress(library);
    const std::string file = platform::OpenH264ReleaseFileName();
    // Only names are built here. The folders "exe", "cache" and "programdata" do not exist yet, so
    // a test that downloads also proves that missing parents are created.
    sources.candidates = {JoinPath(JoinPath(root.path(), "exe"), file),
                          JoinPath(JoinPath(JoinPath(root.path(), "cache"), "DravonikAgent"), file),
                          JoinPath(JoinPath(JoinPath(root.path(), "programdata"), "DravonikAgent"), file)};
    sources.systemCopies = {JoinPath(JoinPath(root.path(), "system"), "libopenh264.so.7")};
    // The digest is that of the decompressed library, not of the body the server sends.
    sources.sha256 = Sha256Hex(library);
  }

  // A folder under a regular file: it cannot be made, whoever asks (root included).
  std::string unwritable() {
    // This leaves "a-file" in the root, so a test that calls it would find that name in
    // filesBelow(root.path()).
    writeFile(JoinPath(root.path(), "a-file"), "x");
    return JoinPath(JoinPath(JoinPath(root.path(), "a-file"), "exe"), platform::OpenH264ReleaseFileName());
  }

  TempDir root;
  std::string library;
  std::string body;
  OpenH264Sources sources;
};

TEST_F(Provisioning, FoundCopiesWinInOrderWithoutADownload) {
  // A lookup that wrongly went to the network would get status 500 and also show in the request
  // list checked at the end.
  Server server([](const Server::Request&) { return Server::Reply{500, ""}; });
  sources.url = server.url("/openh264.bz2");
  const std::vector<std::string> all = {sources.candidates[0], sources.candidates[1], sources.candidates[2],
                                        sources.systemCopies[0]};
  // Copies present from the back: each new one is preferred to those already there.
  for (int present = 3; present >= 0; --present) {
    writeFile(all[present], "copy " + std::to_string(present));
    SCOPED_TRACE(all[present]);
    // A new capture in each round keeps the text to that round's single message.
    LogCapture log;
    const auto path = EnsureOpenH264DLLFrom(sources);
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(*path, std::filesystem::path(all[present]));
    EXPECT_EQ(log.Text(), "🎬 OpenH264 DLL found: " + all[present]);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Provisioning, DownloadGoesToTheFirstWritablePlaceAndIsChecked) {
  Server server([&](const Server::Request&) { return Server::Reply{200, body}; });
  sources.url = server.url("/v2.1.1/openh264.bz2");
  // The first place has to be passed over without an error, which makes candidates[1] the target.
  sources.candidates[0] = unwritable();
  sources.sha256 = Sha256Hex(library);
  for (char& c : sources.sha256) c = static_cast<char>(std::toupper(c));  // either case is the digest

  LogCapture log;
  const auto path = EnsureOpenH264DLLFrom(sources);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, std::filesystem::path(sources.candidates[1]));  // made with its parents
  // The file has to equal the library, not the body: what is stored is the decompressed form.
  EXPECT_EQ(ReadBinaryFile(sources.candidates[1]), library);
  // Only the library: no ".tmp" and no write test left behind.
  EXPECT_EQ(filesBelow(JoinPath(root.path(), "cache")),
            std::vector<std::string>{"DravonikAgent/" + platform::OpenH264ReleaseFileName()});
  // The size in the message is that of the decompressed file: 307200 bytes / 1048576 = 0.293,
  // shown as 0.29. The list is compared whole, so an extra message, for instance about the skipped
  // first place, would fail the test.
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"🎬 Downloading OpenH264 DLL v2.1.1...",
                                      "🎬 OpenH264 DLL downloaded: " + sources.candidates[1] + " (0.29 MB)"}));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].target, "/v2.1.1/openh264.bz2");

  // Next time the copy is found.
  LogCapture again;
  // The server is still running, so a needless second download would succeed and give the same
  // path. The log text and the unchanged request count are what tell the two apart.
  ASSERT_EQ(EnsureOpenH264DLLFrom(sources), *path);
  EXPECT_EQ(again.Text(), "🎬 OpenH264 DLL found: " + sources.candidates[1]);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Provisioning, FailuresLeaveNoFileBehind) {
  const std::string otherDigest = Sha256Hex("another library");
  // Nothing listens on this port, so the connection itself fails and no HTTP status comes back.
  const std::string refused = "http://127.0.0.1:" + std::to_string(Server::UnusedPort()) + "/openh264.bz2";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string digest;
    std::string url;  // empty: the server's
    std::string error;
    // Whether the test's server must have seen a request; false for settings refused beforehand
    // and for the address that is not the server's.
    bool requested;
  };
  // The cases follow the stages of a download: HTTP status, decompression, digest, then settings
  // that forbid it and a connection that fails. Both settings cases offer a good body, so only the
  // digest setting can be what stops them. "corrupted" replaces one byte in the middle and keeps
  // the length, which separates an integrity error from a premature end. In "wrong digest" the
  // body is intact, and the message gives the computed digest before the expected one.
  const Case cases[] = {
      {"not found", 404, "Not Found", sources.sha256, "", "failed to download OpenH264: HTTP 404", true},
      {"truncated", 200, body.substr(0, body.size() / 2), sources.sha256, "",
       "failed to decompress OpenH264: unexpected end of bzip2 data", true},
      {"not bzip2", 200, "<html>a captive portal</html>", sources.sha256, "",
       "failed to decompress OpenH264: not bzip2 data", true},
      {"corrupted", 200, body.substr(0, body.size() / 2) + "x" + body.substr(body.size() / 2 + 1), sources.sha256, "",
       "failed to decompress OpenH264: bzip2 data integrity error", true},
      {"wrong digest", 200, body, otherDigest, "",
       "failed to verify OpenH264: SHA-256 " + sources.sha256 + " does not match the expected " + otherDigest, true},
      {"no digest in this build", 200, body, "", "",
       "OpenH264 download is disabled: this build has no SHA-256 digest of the library", false},
      {"digest setting not a digest", 200, body, "abc", "",
       "OpenH264 download is disabled: the SHA-256 digest setting \"abc\" is not 64 hex digits", false},
      {"connection refused", 0, "", sources.sha256, refused,
       "failed to download OpenH264: GET \"" + refused + "\": ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server([&](const Server::Request&) { return Server::Reply{c.status, c.body}; });
    sources.url = c.url.empty() ? server.url("/openh264.bz2") : c.url;
    // The table holds its own copies of the digest, so overwriting the fixture's value does not
    // alter later cases.
    sources.sha256 = c.digest;
    LogCapture log;
    const auto path = EnsureOpenH264DLLFrom(sources);
    // Checked before the ASSERT below, which would leave the test on an unexpected success and
    // hide the log. The search is case-sensitive and does not match the opening "Downloading"
    // message.
    EXPECT_EQ(log.Text().find("downloaded"), std::string::npos) << log.Text();
    ASSERT_FALSE(path) << *path;
    // A prefix is enough because the refused connection's message goes on with a reason that is
    // not spelled out in the table.
    EXPECT_TRUE(path.error().text().starts_with(c.error)) << path.error().text();
    EXPECT_EQ(server.requests().size(), c.requested ? 1u : 0u);
    // No case may leave a file, partial or temporary. The cases share one root, so a leftover
    // library would also be found by the next case and turn its failure into a success.
    EXPECT_EQ(filesBelow(root.path()), std::vector<std::string>{});
  }
}

TEST_F(Provisioning, NoWritablePlaceNamesThePlacesTried) {
  Server server([&](const Server::Request&) { return Server::Reply{200, body}; });
  // A good download is on offer, so the empty request list at the end shows that the place is
  // settled before anything is fetched.
  sources.url = server.url("/openh264.bz2");
  sources.candidates = {unwritable()};
  const auto path = EnsureOpenH264DLLFrom(sources);
  ASSERT_FALSE(path);
  // The list names the candidate alone. The system copy is not in it, since that place is only
  // read.
  EXPECT_EQ(path.error().text(),
            "no writable location found for OpenH264 DLL (tried: [" + sources.candidates[0] + "])");
  EXPECT_TRUE(server.requests().empty());
}

TEST(OpenH264Sources, PlacesFollowTheEnvironment) {
  const auto executable = platform::ExecutablePath();
  ASSERT_TRUE(executable);
  const std::string file = platform::OpenH264ReleaseFileName();
  const std::string besideUs = JoinPath(platform::DirName(*executable), file);
  // Cache and PROGRAMDATA places share the two subfolders; the place beside the executable has
  // none.
  const auto ours = [&](const std::string& root) {
    return JoinPath(JoinPath(JoinPath(root, "DravonikAgent"), "openh264"), file);
  };
#ifdef _WIN32
  const char* cacheVariable = "LOCALAPPDATA";
#else
  const char* cacheVariable = "XDG_CACHE_HOME";
  // Without this, an empty XDG_CACHE_HOME could fall back to a cache folder under the real home
  // and add a candidate.
  ScopedEnv noHome("HOME", "");
#endif
  {
    // An empty variable has to drop its place altogether; joining onto it would give a path
    // relative to the working folder.
    ScopedEnv cache(cacheVariable, "");
    ScopedEnv programData("PROGRAMDATA", "");
    const auto sources = DefaultOpenH264Sources();
    ASSERT_TRUE(sources) << sources.error().text();
    EXPECT_EQ(sources->candidates, std::vector<std::string>{besideUs});
  }
  {
    // Two different roots make a swapped order of cache and PROGRAMDATA visible.
    TempDir cacheRoot;
    TempDir programDataRoot;
    ScopedEnv cache(cacheVariable, cacheRoot.path());
    ScopedEnv programData("PROGRAMDATA", programDataRoot.path());
    const auto sources = DefaultOpenH264Sources();
    ASSERT_TRUE(sources) << sources.error().text();
    EXPECT_EQ(sources->candidates,
              (std::vector<std::string>{besideUs, ours(cacheRoot.path()), ours(programDataRoot.path())}));
  }
}

TEST(Bzip2Decoder, ReadsPiecesAndConsecutiveStreams) {
  // A long run of one letter compresses to very little, so a few input bytes can yield far more
  // output than was fed in.
  const std::string first(100000, 'a');
  const std::string second = "and a second stream";
  // Streams written one after the other are valid bzip2 input, so the decoder must start afresh
  // after the first end instead of stopping there.
  const std::string input = Bzip2Compress(first) + Bzip2Compress(second);
  for (size_t piece : {size_t{1}, size_t{4096}, input.size()}) {
    SCOPED_TRACE(piece);
    // The decoder carries its state from one Feed to the next, so each piece size needs a new one.
    Bzip2Decoder decoder;
    std::string output;
    // Pieces of one byte put a boundary at every position, including inside headers and between
    // the streams. substr shortens the last piece when less than a full one is left.
    for (size_t at = 0; at < input.size(); at += piece) {
      ASSERT_TRUE(decoder.Feed(std::string_view(input).substr(at, piece), [&](std::string_view bytes) -> Result<> {
        output.append(bytes);
        return {};
      }));
    }
    EXPECT_TRUE(decoder.Finish());
    EXPECT_EQ(output, first + second);
  }
  // No input at all counts as truncated, with the same error as a download cut short.
  Bzip2Decoder empty;
  EXPECT_EQ(empty.Finish().error().text(), "unexpected end of bzip2 data");
}

}  // namespace
}  // namespace dravonik::encoder
