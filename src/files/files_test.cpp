/*
 * Drives the file service with JSON messages, as a remote peer would, and checks both the replies
 * recorded by fake data channels and what ends up on disk. The fixture tests call the service
 * directly, so the work is done and the replies are recorded when the call returns; one test runs
 * the threaded handler instead and has to poll. Two protocols are covered side by side, one keyed
 * by "op" and one by "type". Recorded messages pile up during a test and are found by position, so
 * the order of the requests matters. Path rules are checked as plain text for both systems, while
 * the disk tests are built per platform.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "files/handler.h"
#include "files/paths.h"
#include "files/service.h"
#include "platform/crypto.h"
#include "tests/fakes/fake_data_channel.h"
#include "tests/support/temp_dir.h"

namespace dravonik::files {
namespace {

namespace fs = std::filesystem;
using platform::PathStyle;

// A file that cannot be opened reads as "", the same as an empty one, so absence has to be checked
// with fs::exists or namesIn. Binary mode keeps line ends untranslated on Windows.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the service is asked to read it. An existing file is truncated.
[[maybe_unused]] void writeAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The i / 251 term keeps the bytes from repeating every 256: byte 0 is 0, while byte 256 is (1792
// + 1) & 0xFF = 1. Chunks that are swapped, repeated or shifted by 256 therefore show up in a
// comparison.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; i++) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

std::string b64(const std::string& bytes) {
  return platform::Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Bad base64 is recorded as a failure and decoded as "". ASSERT_TRUE cannot stand here, because it
// returns without a value and so needs a void function.
std::string unb64(const std::string& text) {
  auto bytes = platform::Base64Decode(text);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Names of the folder's entries, hidden partial files included.
[[maybe_unused]] std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // directory_iterator gives the entries in no particular order; sorting makes the result
  // comparable with a fixed list.
  std::ranges::sort(names);
  return names;
}

// Each test gets a new folder, two fake channels and a service wired to them. The service looks
// its channels up through callbacks that read the members, so a test can close or reset file_ or
// data_ and the service sees it on its next lookup.
class FilesTest : public testing::Test {
 protected:
  // Parses everything the channel has recorded since the test began, without clearing it. On the
  // way it checks that no message is above the size limit, so every test that reads its replies
  // here also tests that limit.
  std::vector<Json> replies(const std::shared_ptr<FakeDataChannel>& channel) const {
    std::vector<Json> out;
    for (const auto& message : channel->Messages()) {
      EXPECT_LE(message.data.size(), kMaxMessageBytes);
      out.push_back(Json::parse(message.data));
    }
    return out;
  }
  // The result tells whether the service accepted the message, which is not the same as success on
  // disk. A failed "op" request still returns success here when its "err" reply went out, while a
  // failed "type" request such as list_directory returns an error as well as replying.
  Result<> handle(const Json& message) {
    const std::string text = message.dump();
    return service_.HandleIncomingData(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  std::string at(const std::string& name) const { return dir_.path() + "/" + name; }

  TempDir dir_;
  std::shared_ptr<FakeDataChannel> file_ = std::make_shared<FakeDataChannel>("file");
  std::shared_ptr<FakeDataChannel> data_ = std::make_shared<FakeDataChannel>("data");
  // Must stay the last member: its initializer uses dir_, its callbacks use the channels, and
  // members are destroyed in reverse, so it goes before the folder does. waitForRoom says yes at
  // once, so a download runs to its end inside one call.
  Service service_{{.fileChannel = [this] { return file_; },
                    .defaultChannel = [this] { return data_; },
                    .downloadDir = dir_.path() + "/downloads",
                    .waitForRoom = [](const Channel&) { return true; },
                    .style = PathStyle::Posix}};
};

TEST(PathsTest, JoinsAndCleansByEachSystemsRules) {
  struct Case {
    PathStyle style;
    std::string folder, name, joined;
  };
  // Each row checks one rule: repeated separators collapse, ".." cannot climb above a root, a
  // share counts as a volume, and a backslash is an ordinary character under Posix. In the last
  // row "rel/../.." first cancels "rel" and then keeps the remaining "..", as a relative path has
  // no root to stop at.
  const Case cases[] = {
      {PathStyle::Windows, "C:\\", "Users", "C:\\Users"},
      {PathStyle::Windows, "C:/Users//me/", "a.txt", "C:\\Users\\me\\a.txt"},
      {PathStyle::Windows, "C:\\Users\\me", "..\\x", "C:\\Users\\x"},
      {PathStyle::Windows, "c:\\", "..", "c:\\"},
      {PathStyle::Windows, "\\\\host\\share", "f", "\\\\host\\share\\f"},
      {PathStyle::Posix, "/", "home", "/home"},
      {PathStyle::Posix, "/home//me/./", "a\\b", "/home/me/a\\b"},
      {PathStyle::Posix, "/a/b", "../../..", "/"},
      {PathStyle::Posix, "rel", "../..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinClean(c.folder, c.name, c.style), c.joined) << c.folder << " + " << c.name;
  // A lone letter is completed to a drive root under Windows only; under Posix "d" is a normal
  // file name.
  EXPECT_EQ(CompleteDriveLetter("d", PathStyle::Windows), "d:\\");
  EXPECT_EQ(CompleteDriveLetter("d", PathStyle::Posix), "d");
  EXPECT_EQ(DriveName("Z:\\", PathStyle::Windows), "Z:");
  // The parent of a file directly under a drive keeps the root's backslash, since "C:" alone would
  // mean the current folder of that drive.
  EXPECT_EQ(ParentOf("C:\\a.txt", PathStyle::Windows), "C:\\");
  EXPECT_EQ(ParentOf("/a/b.txt", PathStyle::Posix), "/a");
  EXPECT_EQ(BaseName("C:\\dir\\f.bin", PathStyle::Windows), "f.bin");
  // Two-byte letters are lowered along with ASCII ones, and the hyphen passes through unchanged.
  EXPECT_EQ(LowerCase("ÆbleÅ-Z"), "æbleå-z");
}

#ifndef _WIN32
// The protocols on this system's files, with POSIX paths, devices and pipes.
TEST_F(FilesTest, ListsFoldersFirstThenByLowerCaseName) {
  // The names are picked so that the two orders differ: by bytes "A.txt" < "b.txt" < "zeta", while
  // folders first puts "zeta" at the front.
  writeAll(at("b.txt"), "bb");
  writeAll(at("A.txt"), "a");
  fs::create_directory(at("zeta"));
  ASSERT_TRUE(handle({{"op", "list"}, {"path", dir_.path()}}));
  ASSERT_TRUE(handle({{"type", "list_directory"}, {"path", dir_.path()}, {"request_id", "r1"}}));
  const auto sent = replies(file_);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["op"], "list");
  EXPECT_EQ(sent[0]["path"], dir_.path());
  const auto& entries = sent[0]["entries"];
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["name"], "zeta");
  EXPECT_EQ(entries[0]["dir"], true);
  EXPECT_EQ(entries[1]["name"], "A.txt");
  EXPECT_EQ(entries[2]["path"], at("b.txt"));
  EXPECT_EQ(entries[2]["size"], 2);
  // The exact time is unknown to the test; the lower bound only rules out a zero or a value
  // counted from some recent start.
  EXPECT_GT(entries[2]["mod"].get<std::int64_t>(), 1'600'000'000);
  // The same folder is answered in the other protocol's shape: "files" and "is_dir" instead of
  // "entries" and "dir", with the request id handed back.
  EXPECT_EQ(sent[1]["type"], "directory_listing");
  EXPECT_EQ(sent[1]["request_id"], "r1");
  EXPECT_EQ(sent[1]["files"][0]["is_dir"], true);
  EXPECT_EQ(sent[1]["files"][2]["name"], "b.txt");

  // The default channel's listing keeps the byte order of the names, folders not moved ahead.
  service_.HandleDirListRequest(dir_.path());
  const auto answered = Json::parse(data_->Messages().at(0).data);
  EXPECT_EQ(answered["type"], "dir_list_response");
  EXPECT_EQ(answered["error"], "");
  ASSERT_EQ(answered["files"].size(), 3u);
  EXPECT_EQ(answered["files"][0]["name"], "A.txt");
  EXPECT_EQ(answered["files"][2]["name"], "zeta");
}

TEST_F(FilesTest, FailuresAnswerWithTheSystemsErrorText) {
  // A plain open of a pipe for reading blocks until a writer comes, and none does here. The
  // request has to be refused as "not a regular file" rather than hang the test.
  mkfifo(at("fifo").c_str(), 0600);
  fs::create_directory(at("locked"));
  fs::permissions(at("locked"), fs::perms::none);
  // Root passes permission checks, so the "Permission denied" reply can only be expected when the
  // test runs as another user.
  const bool root = geteuid() == 0;
  for (const std::string& path : {at("missing"), at("fifo"), std::string("/dev/null")}) {
    ASSERT_TRUE(handle({{"op", "get"}, {"path", path}, {"fid", 1}}));
  }
  ASSERT_TRUE(handle({{"op", "list"}, {"path", at("locked")}}));
  EXPECT_FALSE(handle({{"type", "list_directory"}, {"path", at("missing")}, {"request_id", "x"}}));
  const std::string notJSON = "{\"op\":";
  // Truncated JSON is reported to the caller only. No reply goes out for it, which is why five
  // messages are expected from six calls.
  EXPECT_FALSE(
      service_.HandleIncomingData(std::span(reinterpret_cast<const std::uint8_t*>(notJSON.data()), notJSON.size())));
  // Access is given back before the reply checks, so a failing ASSERT there does not leave behind
  // a folder that cannot be read.
  fs::permissions(at("locked"), fs::perms::owner_all);
  const auto sent = replies(file_);
  ASSERT_EQ(sent.size(), 5u);
  // The whole object is compared, so an extra field would fail too: an "err" reply carries no fid.
  EXPECT_EQ(sent[0], (Json{{"op", "err"}, {"error", "open " + at("missing") + ": No such file or directory"}}));
  EXPECT_EQ(sent[1]["error"], "open " + at("fifo") + ": not a regular file");
  EXPECT_EQ(sent[2]["error"], "open /dev/null: not a regular file");
  if (!root) {
    EXPECT_EQ(sent[3]["error"], "open " + at("locked") + ": Permission denied");
  }
  EXPECT_EQ(sent[4]["files"], Json::array());
  EXPECT_NE(sent[4]["error"], "");

  // An empty path is an error here and does not stand for some default folder. Both answers go to
  // the default channel, not to the file channel.
  service_.HandleDirListRequest("");
  service_.HandleFileRequest(at("missing"));
  const auto answered = data_->Messages();
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_NE(Json::parse(answered[0].data)["error"], "");
  EXPECT_EQ(Json::parse(answered[1].data)["type"], "file_response_error");
  EXPECT_EQ(Json::parse(answered[1].data)["path"], at("missing"));
}

TEST_F(FilesTest, GetSendsChunksThatFitOneMessageFromAnOffset) {
  const std::string content = pattern(120'001);
  writeAll(at("f.bin"), content);
  writeAll(at("empty"), "");
  ASSERT_TRUE(handle({{"op", "get"}, {"path", at("f.bin")}, {"fid", 3}}));
  // The fraction is cut off and the rest kept to 16 bits: 65539.7 becomes 65539, and 65539 - 65536
  // = 3. The offset leaves 120001 - 60000 = 60001 bytes to send.
  ASSERT_TRUE(handle({{"op", "get"}, {"path", at("f.bin")}, {"fid", 65539.7}, {"off", 60000}}));
  ASSERT_TRUE(handle({{"op", "get"}, {"path", at("empty")}, {"fid", 4}}));
  // The offset is one past the end of the 120001-byte file, so the answer is an error and not an
  // empty transfer.
  ASSERT_TRUE(handle({{"op", "get"}, {"path", at("f.bin")}, {"fid", 5}, {"off", 120'002}}));
  const auto sent = replies(file_);
  // Three chunks and an ack, two chunks and an ack, a lone ack for the empty file, and one error.
  ASSERT_EQ(sent.size(), 4u + 3u + 1u + 1u);
  std::string whole;
  for (int c = 0; c < 3; c++) {
    EXPECT_EQ(sent[c]["op"], "put");
    EXPECT_EQ(sent[c]["fid"], 3);
    EXPECT_EQ(sent[c]["c"], c);
    EXPECT_EQ(sent[c]["t"], 3);
    // "size" is the length of the whole file, whereas "t" counts the chunks of this transfer. With
    // three chunks for 120001 bytes and two for 60001, a chunk holds between 40001 and 60000 bytes
    // before encoding.
    EXPECT_EQ(sent[c]["size"], 120'001);
    whole += unb64(sent[c]["data"]);
  }
  EXPECT_EQ(whole, content);
  EXPECT_EQ(sent[3], (Json{{"op", "ack"}, {"fid", 3}, {"path", at("f.bin")}}));
  std::string tail;
  for (int c = 0; c < 2; c++) {
    EXPECT_EQ(sent[4 + c]["fid"], 3);  // 65539 as a 16-bit value
    EXPECT_EQ(sent[4 + c]["c"], c);
    EXPECT_EQ(sent[4 + c]["t"], 2);
    tail += unb64(sent[4 + c]["data"]);
  }
  EXPECT_EQ(tail, content.substr(60000));
  EXPECT_EQ(sent[6]["op"], "ack");
  EXPECT_EQ(sent[7], (Json{{"op", "ack"}, {"fid", 4}, {"path", at("empty")}}));
  EXPECT_EQ(sent[8]["op"], "err");
}

TEST_F(FilesTest, PutWritesBesideTheTargetAndRenamesWhenComplete) {
  const std::string content = pattern(130 * 100);
  // Neither "sub" nor "deeper" exists yet, so the upload has to create the missing folders itself.
  const std::string target = at("sub/deeper/out.bin");
  for (int c = 0; c < 130; c++) {
    ASSERT_TRUE(handle({{"op", "put"},
                        {"path", target},
                        {"fid", 7.9},
                        {"c", c},
                        {"t", 130},
                        {"data", b64(content.substr(c * 100, 100))}}));
    // At this point 129 of the 130 chunks are in. The target must still be missing, and the single
    // entry in its folder is the partial file.
    if (c == 128) {
      EXPECT_FALSE(fs::exists(target));
      EXPECT_EQ(namesIn(at("sub/deeper")).size(), 1u);
    }
  }
  EXPECT_EQ(readAll(target), content);
  EXPECT_EQ(namesIn(at("sub/deeper")), std::vector<std::string>{"out.bin"});
  const auto sent = replies(file_);
  // Progress is acknowledged at chunks 64 and 128 but not at 0. The last chunk, 129, brings the
  // final ack, which carries the path instead of "c".
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], (Json{{"op", "ack"}, {"fid", 7}, {"c", 64}}));
  EXPECT_EQ(sent[1], (Json{{"op", "ack"}, {"fid", 7}, {"c", 128}}));
  EXPECT_EQ(sent[2], (Json{{"op", "ack"}, {"fid", 7}, {"path", target}}));
  // A finished upload must also leave the service's table of open uploads, not just the disk.
  EXPECT_EQ(service_.OpenUploads(), 0u);
}

TEST_F(FilesTest, PutRefusesBadInputAndNeverLeavesPartialFiles) {
  writeAll(at("keep.txt"), "old");
  // The payload is not base64. As the folder is listed further down, this also shows that no file
  // named "bad" and no partial file stay behind.
  ASSERT_TRUE(handle({{"op", "put"}, {"path", at("bad")}, {"fid", 1}, {"c", 0}, {"t", 1}, {"data", "!!"}}));
  ASSERT_TRUE(handle({{"op", "put"}, {"path", "/dev/null"}, {"fid", 2}, {"c", 0}, {"t", 1}, {"data", "AA=="}}));
  // Two uploads to one path at once: each is written whole and the one finished last is the file.
  ASSERT_TRUE(handle({{"op", "put"}, {"path", at("keep.txt")}, {"fid", 3}, {"c", 0}, {"t", 2}, {"data", b64("one-")}}));
  // Same path, different fid: the chunks are told apart by fid, so "two-" must not end up in the
  // partial file of upload 3.
  ASSERT_TRUE(handle({{"op", "put"}, {"path", at("keep.txt")}, {"fid", 4}, {"c", 0}, {"t", 2}, {"data", b64("two-")}}));
  ASSERT_TRUE(handle({{"op", "put"}, {"path", at("keep.txt")}, {"fid", 4}, {"c", 1}, {"t", 2}, {"data", b64("2")}}));
  EXPECT_EQ(readAll(at("keep.txt")), "two-2");
  ASSERT_TRUE(handle({{"op", "put"}, {"path", at("keep.txt")}, {"fid", 3}, {"c", 1}, {"t", 2}, {"data", b64("1")}}));
  EXPECT_EQ(readAll(at("keep.txt")), "one-1");
  // An upload that never ends: gone with the connection, the old file untouched.
  ASSERT_TRUE(handle({{"op", "put"}, {"path", at("keep.txt")}, {"fid", 5}, {"c", 0}, {"t", 9}, {"data", b64("x")}}));
  // The two entries are keep.txt and the partial file of upload 5, which has received one of its
  // nine chunks.
  EXPECT_EQ(namesIn(dir_.path()).size(), 2u);
  // Stands in for the end of the connection: Abort closes the open upload and removes its partial
  // file.
  service_.Abort();
  EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(readAll(at("keep.txt")), "one-1");
  const auto sent = replies(file_);
  // The finished uploads add replies after these two; only the refusals are checked here, in the
  // order they were caused.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], (Json{{"op", "err"}, {"error", "invalid data encoding"}}));
  EXPECT_EQ(sent[1], (Json{{"op", "err"}, {"error", "open /dev/null: not a regular file"}}));
}

TEST_F(FilesTest, MkdirRmAndMvAnswerWithAck) {
  ASSERT_TRUE(handle({{"op", "mkdir"}, {"path", at("a/b/c")}}));
  writeAll(at("a/b/c/f"), "x");
  ASSERT_TRUE(handle({{"op", "mv"}, {"path", at("a/b")}, {"target", at("moved")}}));
  ASSERT_TRUE(handle({{"op", "rm"}, {"path", at("moved")}}));
  // Removing a path that is already gone is acknowledged like the first removal, so a peer may
  // repeat "rm". The "delete_item" request differs and reports a failure.
  ASSERT_TRUE(handle({{"op", "rm"}, {"path", at("moved")}}));
  // With no target the move is refused by an "err" reply, yet the call itself still succeeds.
  ASSERT_TRUE(handle({{"op", "mv"}, {"path", at("nothing")}}));
  // Moving "a/b" away leaves its parent "a" in place, and "moved" was removed with its contents.
  EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"a"});
  const auto sent = replies(file_);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0], (Json{{"op", "ack"}, {"path", at("a/b/c")}}));
  EXPECT_EQ(sent[1], (Json{{"op", "ack"}, {"path", at("a/b")}, {"target", at("moved")}}));
  EXPECT_EQ(sent[2], (Json{{"op", "ack"}, {"path", at("moved")}}));
  EXPECT_EQ(sent[3], sent[2]);
  EXPECT_EQ(sent[4]["op"], "err");
}

TEST_F(FilesTest, TransferMessagesUploadIntoTheDownloadFolder) {
  const std::string downloads = dir_.path() + "/downloads";
  ASSERT_TRUE(handle({{"type", "file_transfer_start"}, {"id", "u1"}, {"filename", "report.pdf"}, {"size", 1000}}));
  // Ten chunks of 100 bytes make up the announced size of 1000. The file appears under its name
  // only after the complete message, not with the last byte.
  for (int i = 0; i < 10; i++) ASSERT_TRUE(handle({{"type", "file_chunk"}, {"id", "u1"}, {"data", b64(pattern(100))}}));
  EXPECT_FALSE(fs::exists(downloads + "/report.pdf"));
  ASSERT_TRUE(handle({{"type", "file_transfer_complete"}, {"id", "u1"}}));
  EXPECT_EQ(readAll(downloads + "/report.pdf").size(), 1000u);

  // A chunk for an unknown id is returned as an error and sends no reply; only two messages are
  // expected at the end.
  EXPECT_EQ(handle({{"type", "file_chunk"}, {"id", "nope"}, {"data", ""}}).error().text(), "transfer not found: nope");
  // A second start of an open id drops the first file; an abandoned upload leaves nothing.
  ASSERT_TRUE(handle({{"type", "file_transfer_start"}, {"id", "u2"}, {"filename", "a"}}));
  ASSERT_TRUE(handle({{"type", "file_transfer_start"}, {"id", "u2"}, {"filename", "b"}}));
  // Undecodable data fails the call and also sends the peer a file_transfer_error, the second of
  // the two replies.
  EXPECT_FALSE(handle({{"type", "file_chunk"}, {"id", "u2"}, {"data", "%%"}}));
  ASSERT_TRUE(handle({{"type", "file_transfer_error"}, {"id", "u2"}, {"error", "cancelled"}}));
  EXPECT_EQ(namesIn(downloads), std::vector<std::string>{"report.pdf"});
  // A "type" that is not a string is refused by an error result, without a reply.
  EXPECT_EQ(handle({{"type", 5}}).error().text(), "invalid message type");

  const auto sent = replies(file_);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (Json{{"type", "file_transfer_complete"}, {"id", "u1"}}));
  EXPECT_EQ(sent[1]["type"], "file_transfer_error");
  EXPECT_TRUE(sent[1]["error"].get<std::string>().starts_with("Failed to decode chunk: "));
}

TEST_F(FilesTest, RequestsAnswerWithOperationResults) {
  writeAll(at("empty"), "");
  writeAll(at("big"), pattern(100'000));
  // Requests that lack a path fail before anything is sent, so the first recorded reply belongs to
  // create_directory.
  EXPECT_EQ(handle({{"type", "rename_item"}, {"old_path", at("empty")}}).error().text(), "paths not specified");
  EXPECT_EQ(handle({{"type", "request_file"}}).error().text(), "no path specified");
  ASSERT_TRUE(handle({{"type", "create_directory"}, {"path", at("d/e")}, {"request_id", "1"}}));
  EXPECT_FALSE(handle({{"type", "delete_item"}, {"path", at("missing")}, {"request_id", "2"}}));
  ASSERT_TRUE(handle({{"type", "delete_item"}, {"path", at("d")}, {"request_id", "3"}}));
  ASSERT_TRUE(handle({{"type", "request_file"}, {"path", at("empty")}}));
  ASSERT_TRUE(handle({{"type", "request_file"}, {"path", at("big")}}));
  ASSERT_TRUE(handle({{"type", "request_file"}, {"path", at("big")}}));
  const auto sent = replies(file_);
  ASSERT_GE(sent.size(), 5u);
  EXPECT_EQ(sent[0], (Json{{"type", "operation_result"},
                           {"request_id", "1"},
                           {"operation", "create_directory"},
                           {"path", at("d/e")},
                           {"success", true}}));
  EXPECT_EQ(sent[1]["success"], false);
  // The reply names the operation "delete", not "delete_item" as in the request.
  EXPECT_EQ(sent[1]["operation"], "delete");
  EXPECT_TRUE(sent[1].contains("error"));
  EXPECT_EQ(sent[2]["success"], true);
  EXPECT_FALSE(fs::exists(at("d")));
  EXPECT_EQ(sent[3]["type"], "file_transfer_start");
  EXPECT_EQ(sent[3]["size"], 0);
  // An empty file is announced with size 0 and completed at once under the same id, with no chunk
  // between.
  EXPECT_EQ(sent[4], (Json{{"type", "file_transfer_complete"}, {"id", sent[3]["id"]}}));
  // Two downloads of the unchanged file: the same id, every byte at its offset.
  std::vector<Json> starts;
  std::string received;
  for (std::size_t i = 5; i < sent.size(); i++) {
    if (sent[i]["type"] == "file_transfer_start") starts.push_back(sent[i]);
    // Only chunks of the first download are gathered: once the second start arrives, starts.size()
    // is 2. The running length of received is the offset that the next chunk must carry, so a gap
    // or an overlap fails at once.
    if (sent[i]["type"] == "file_chunk" && starts.size() == 1) {
      EXPECT_EQ(sent[i]["offset"], received.size());
      received += unb64(sent[i]["data"]);
    }
  }
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0]["id"], starts[1]["id"]);
  EXPECT_EQ(received, pattern(100'000));
}

TEST_F(FilesTest, RepliesNeedAnOpenChannel) {
  writeAll(at("f"), "x");
  // A channel that exists but is closed and a channel that is absent give different error texts;
  // both are checked.
  file_->SetState(rtc::DataChannelState::Closed);
  EXPECT_EQ(handle({{"op", "drives"}}).error().text(), "file channel not ready");
  file_ = nullptr;
  EXPECT_EQ(handle({{"op", "mkdir"}, {"path", at("g")}}).error().text(), "sendData not set");
  data_ = nullptr;
  // This call returns nothing, so the test is only that a missing default channel does no harm.
  service_.HandleDrivesListRequest();  // dropped with a log line
}

TEST(FileHandlerTest, DownloadWaitsForRoomAndStopEndsItAndItsUploads) {
  TempDir dir;
  writeAll(dir.path() + "/big", pattern(2'000'000));
  auto channel = std::make_shared<FakeDataChannel>("file");
  // One byte above the high-water mark is enough: waitForRoom lets a download go on at kHighWater
  // or below.
  channel->SetBufferedAmount(Handler::kHighWater + 1);
  Handler handler({.fileChannel = [&] { return channel; }, .defaultChannel = [] { return nullptr; }});
  handler.AttachFileChannel(channel);
  const auto post = [&](const Json& message) {
    const std::string text = message.dump();
    handler.OnFileChannelMessage(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  // The first of two chunks leaves a partial file open. It draws no reply, so the channel's
  // message count can stay at zero.
  post({{"op", "put"}, {"path", dir.path() + "/up"}, {"fid", 1}, {"c", 0}, {"t", 2}, {"data", "AAAA"}});
  post({{"op", "get"}, {"path", dir.path() + "/big"}, {"fid", 2}});
  // The worker gets to the download and waits while the channel is full: nothing of it is sent.
  for (int i = 0; i < 100 && namesIn(dir.path()).size() < 2; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(channel->MessagesSent(), 0u);
  // Returns only after the worker has ended, so the folder can be checked right away. The waiting
  // download ends without sending anything, and the partial upload is removed.
  handler.Stop();
  EXPECT_EQ(channel->MessagesSent(), 0u);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"big"});
}

#endif  // !_WIN32

#ifdef _WIN32
// Windows paths on a real Windows file system (under Wine: drives C: and Z:).
TEST(WindowsFilesTest, DrivesListingAndGetUseWindowsPaths) {
  TempDir dir;
  auto file = std::make_shared<FakeDataChannel>("file");
  Service service({.fileChannel = [&] { return file; },
                   .defaultChannel = [] { return nullptr; },
                   .downloadDir = dir.path() + "\\downloads",
                   .waitForRoom = [](const Channel&) { return true; }});
  const auto handle = [&](const Json& message) {
    const std::string text = message.dump();
    return service.HandleIncomingData(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  const auto replies = [&] {
    std::vector<Json> out;
    for (const auto& message : file->Messages()) out.push_back(Json::parse(message.data));
    return out;
  };

  const auto roots = platform::DriveRoots();
  EXPECT_NE(std::ranges::find(roots, "C:\\"), roots.end());
  ASSERT_TRUE(handle({{"op", "drives"}}));
  const Json drives = replies().back();
  ASSERT_FALSE(drives["entries"].empty());
  // Each root is exactly three characters, such as "C:\", and the shown name drops the backslash
  // to give "C:".
  for (const auto& entry : drives["entries"]) {
    const std::string path = entry["path"];
    ASSERT_EQ(path.size(), 3u);
    EXPECT_GE(path[0], 'C');
    EXPECT_EQ(path.substr(1), ":\\");
    EXPECT_EQ(entry["name"], path.substr(0, 2));
    EXPECT_EQ(entry["dir"], true);
  }

  ASSERT_TRUE(handle({{"op", "list"}, {"path", "C:\\"}}));
  const Json root = replies().back();
  ASSERT_EQ(root["op"], "list");
  ASSERT_FALSE(root["entries"].empty());
  // The root already ends in a backslash, so joining must not double it: "C:\" and "Users" give
  // "C:\Users".
  for (const auto& entry : root["entries"]) EXPECT_EQ(entry["path"], "C:\\" + entry["name"].get<std::string>());
  // A lone drive letter is completed to its root, and the letter keeps the case it was sent in.
  ASSERT_TRUE(handle({{"type", "list_directory"}, {"path", "c"}, {"request_id", "1"}}));
  EXPECT_EQ(replies().back()["path"], "c:\\");

  // A file written by a Windows path, listed and fetched by another spelling of it.
  const std::string folder = dir.path() + "\\sub";
  ASSERT_TRUE(platform::CreateFolders(folder));
  const std::string content = pattern(100'001);
  {
    auto written = platform::WritableFile::CreateNew(folder + "\\w.bin");
    ASSERT_TRUE(written);
    ASSERT_TRUE(written->Write(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())));
    ASSERT_TRUE(written->Close());
  }
  // Spells the folder with forward slashes and a trailing one; the listing must still answer with
  // backslash paths.
  std::string slashed = folder + "/";
  std::ranges::replace(slashed, '\\', '/');
  ASSERT_TRUE(handle({{"op", "list"}, {"path", slashed}}));
  EXPECT_EQ(replies().back()["entries"][0]["path"], folder + "\\w.bin");
  // Earlier replies are still recorded, so the chunks of this download start at this index.
  const std::size_t before = replies().size();
  ASSERT_TRUE(handle({{"op", "get"}, {"path", folder + "\\w.bin"}, {"fid", 1}}));
  const auto sent = replies();
  std::string received;
  // The loop stops one short of the end because the last message is the ack. Three chunks for
  // 100001 bytes mean at most 50000 bytes in each.
  for (std::size_t i = before; i + 1 < sent.size(); i++) {
    EXPECT_EQ(sent[i]["t"], 3);
    received += unb64(sent[i]["data"]);
  }
  EXPECT_EQ(received, content);
  EXPECT_EQ(sent.back()["op"], "ack");

  // An upload by a Windows path replaces nothing until it is complete; rm takes the tree.
  ASSERT_TRUE(
      handle({{"op", "put"}, {"path", folder + "\\new\\up.txt"}, {"fid", 2}, {"c", 0}, {"t", 1}, {"data", b64("hi")}}));
  EXPECT_EQ(replies().back(), (Json{{"op", "ack"}, {"fid", 2}, {"path", folder + "\\new\\up.txt"}}));
  EXPECT_EQ(readAll(folder + "\\new\\up.txt"), "hi");
  // The folder still holds w.bin and the new subfolder, so the removal has to be recursive.
  ASSERT_TRUE(handle({{"op", "rm"}, {"path", folder}}));
  EXPECT_FALSE(platform::PathExists(folder));
}
#endif

}  // namespace
}  // namespace dravonik::files
