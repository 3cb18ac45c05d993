#include "files/service.h"

#include <algorithm>
#include <random>
#include <string_view>
#include <vector>

#include "base/json_fields.h"
#include "base/log.h"
#include "files/paths.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace dravonik::files {

using json_fields::IsText;
using json_fields::NumberOf;
using json_fields::TextOf;
using json_fields::Truncated;

struct Service::Upload {
  std::string id;
  std::string filename;
  std::int64_t size = 0;
  std::int64_t received = 0;
  std::string finalPath;
  std::string temporaryPath;
  platform::WritableFile file;
  std::string failure;  // the first write error; the upload then only waits for its end
};

namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

std::int64_t floorSeconds(std::int64_t nanoseconds) {
  return nanoseconds >= 0 ? nanoseconds / kNanosecondsPerSecond
                          : -((-nanoseconds + kNanosecondsPerSecond - 1) / kNanosecondsPerSecond);
}

// Folders first, then by lower-case name in byte order.
template <typename Row>
void sortFoldersFirst(std::vector<Row>& rows) {
  std::ranges::stable_sort(rows, [](const Row& a, const Row& b) {
    if (a.folder != b.folder) return a.folder;
    return a.key < b.key;
  });
}

struct Row {
  bool folder;
  std::string key;
  Json json;
};

Json entryJSON(const std::string& name, const std::string& path, const platform::PathStatus& status) {
  return {{"name", name},
          {"path", path},
          {"dir", status.isFolder},
          {"size", status.size},
          {"mod", floorSeconds(status.modifiedNanoseconds)}};
}

Json fileInfoJSON(const std::string& name, const std::string& path, const platform::PathStatus& status) {
  return {{"name", name},
          {"path", path},
          {"size", status.size},
          {"is_dir", status.isFolder},
          {"mod_time", floorSeconds(status.modifiedNanoseconds)}};
}

std::string randomPart() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  return fmt::format("{:012x}", generator() & 0xFFFFFFFFFFFFULL);
}

// The file bytes per message for replies shaped like `reply` with an empty "data": what fits into one message.
std::size_t chunkBytesFor(const Json& reply) {
  const auto text = EncodeJSON(reply);
  if (!text) return 0;
  const std::size_t overhead = text->size();
  if (overhead + kChunkBytes / 3 * 4 <= kMaxMessageBytes) return kChunkBytes;
  if (overhead + 4 > kMaxMessageBytes) return 0;
  return (kMaxMessageBytes - overhead) / 4 * 3;
}

Result<Json> decodeObject(std::span<const std::uint8_t> data) {
  auto parsed = DecodeJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!parsed) return parsed;
  if (!parsed->is_object()) return Failf("json: cannot unmarshal {} into a message", parsed->type_name());
  return parsed;
}

}  // namespace

Service::Service(Targets targets) : targets_(std::move(targets)) {}

Service::~Service() { Abort(); }

Result<> Service::HandleIncomingData(std::span<const std::uint8_t> data) {
  log::Printf("📥 Agent received file message: {} bytes", data.size());
  auto message = decodeObject(data);
  if (!message) {
    log::Printf("❌ Failed to parse file message: {}", message.error());
    return std::unexpected(message.error());
  }
  if (IsText(*message, "op")) {
    const std::string op = TextOf(*message, "op");
    log::Printf("📥 TotalCMD op: {}", op);
    return handleTotalCMDMessage(op, *message);
  }
  if (!IsText(*message, "type")) return Fail("invalid message type");
  const std::string type = TextOf(*message, "type");
  if (type == "file_transfer_start") return handleTransferStart(*message);
  if (type == "file_chunk") return handleFileChunk(*message);
  if (type == "file_transfer_complete") return handleTransferComplete(*message);
  if (type == "file_transfer_error") return handleTransferError(*message);
  if (type == "list_directory") return handleListDirectory(*message);
  if (type == "request_file") return handleRequestFile(*message);
  if (type == "create_directory") return handleCreateDirectory(*message);
  if (type == "delete_item") return handleDeleteItem(*message);
  if (type == "rename_item") return handleRenameItem(*message);
  return {};
}

std::string Service::DownloadFolder(bool session0) {
  const auto style = platform::NativePathStyle();
  if (session0) return JoinClean(platform::TemporaryFolder(), "Dravonik", style);
  return JoinClean(JoinClean(platform::HomeFolder(), "Downloads", style), "Dravonik", style);
}

// ---- sending

Result<> Service::sendJSON(const Json& reply) {
  const Channel channel = targets_.fileChannel ? targets_.fileChannel() : nullptr;
  if (channel == nullptr) {
    log::Print("❌ sendJSON: sendData callback not set!");
    return Fail("sendData not set");
  }
  auto text = EncodeJSON(reply);
  if (!text) return std::unexpected(text.error());
  const auto op = reply.find("op");
  log::Printf("📤 Sending file response: {} bytes, op={}", text->size(),
              op != reply.end() && op->is_string() ? op->get<std::string>() : std::string("<nil>"));
  return sendText(channel, *text);
}

Result<> Service::sendText(const Channel& channel, const std::string& text) {
  if (!rtc::IsOpen(channel)) return Fail("file channel not ready");
  return channel->Send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<> Service::sendIfChannel(const Json& reply) {
  const Channel channel = targets_.fileChannel ? targets_.fileChannel() : nullptr;
  if (channel == nullptr) return {};
  auto text = EncodeJSON(reply);
  if (!text) return std::unexpected(text.error());
  return sendText(channel, *text);
}

void Service::sendError(const std::string& id, const std::string& text) {
  (void)sendIfChannel({{"type", "file_transfer_error"}, {"id", id}, {"error", text}});
}

Result<> Service::sendChunk(const Json& reply) {
  const Channel channel = targets_.fileChannel ? targets_.fileChannel() : nullptr;
  if (channel != nullptr && targets_.waitForRoom && !targets_.waitForRoom(channel)) return Fail("connection ended");
  auto text = EncodeJSON(reply);
  if (!text) return std::unexpected(text.error());
  if (channel == nullptr) return Fail("sendData not set");
  return sendText(channel, *text);
}

void Service::sendResponse(const Json& reply) {
  const Channel channel = targets_.defaultChannel ? targets_.defaultChannel() : nullptr;
  if (channel == nullptr) {
    log::Print("❌ Cannot send response: data channel not available");
    return;
  }
  auto text = EncodeJSON(reply);
  if (!text) {
    log::Printf("❌ Failed to marshal response: {}", text.error());
    return;
  }
  if (auto sent = channel->SendText(*text); !sent) log::Printf("❌ Failed to send response: {}", sent.error());
}

// ---- uploads

Result<std::unique_ptr<Service::Upload>> Service::startUpload(const std::string& finalPath) {
  // A device, pipe or folder under the final name is never replaced by the upload.
  if (auto existing = platform::StatPath(finalPath); existing && !existing->isRegularFile)
    return Failf("open {}: {}", finalPath, existing->isFolder ? "is a directory" : "not a regular file");
  const std::string folder = ParentOf(finalPath, targets_.style);
  const std::string base = BaseName(finalPath, targets_.style);
  if (base.empty()) return Failf("open {}: no file name", finalPath);
  for (int attempt = 0;; attempt++) {
    const std::string name = "." + base + ".part-" + randomPart();
    const std::string temporary = folder.empty() ? name : JoinClean(folder, name, targets_.style);
    auto file = platform::WritableFile::CreateNew(temporary);
    if (!file) {
      if (attempt < 10 && platform::PathExists(temporary)) continue;  // a name taken by another upload
      return std::unexpected(file.error());
    }
    auto upload =
        std::make_unique<Upload>(Upload{.finalPath = finalPath, .temporaryPath = temporary, .file = std::move(*file)});
    return upload;
  }
}

Result<> Service::finishUpload(Upload& upload) {
  Result<> result;
  if (!upload.failure.empty()) result = Fail(upload.failure);
  if (auto closed = upload.file.Close(); !closed && result) result = closed;
  if (result) {
    if (auto existing = platform::StatPath(upload.finalPath); existing && !existing->isRegularFile)
      result = Failf("rename {}: {}", upload.finalPath, existing->isFolder ? "is a directory" : "not a regular file");
  }
  if (result) result = platform::RenameFile(upload.temporaryPath, upload.finalPath);
  if (!result) (void)platform::RemoveFile(upload.temporaryPath);
  return result;
}

void Service::discardUpload(Upload& upload) {
  (void)upload.file.Close();
  (void)platform::RemoveFile(upload.temporaryPath);
}

void Service::Abort() {
  for (auto& [id, upload] : uploads_) {
    log::Printf("⚠️ Upload abandoned: {} ({} bytes received)", upload->finalPath, upload->received);
    discardUpload(*upload);
  }
  uploads_.clear();
}

// ---- the "op" protocol

Result<> Service::handleTotalCMDMessage(const std::string& op, const Json& message) {
  log::Printf("📁 TotalCMD message: op={}", op);
  if (op == "list") return handleListOp(message);
  if (op == "drives") {
    log::Print("📁 Handling drives request...");
    return handleDrivesOp();
  }
  if (op == "get") return handleGetOp(message);
  if (op == "put") return handlePutOp(message);
  if (op == "mkdir") return handleMkdirOp(message);
  if (op == "rm") return handleRmOp(message);
  if (op == "mv") return handleMvOp(message);
  return {};
}

namespace {

Json errReply(const Error& error) { return {{"op", "err"}, {"error", error.text()}}; }

}  // namespace

Result<> Service::handleListOp(const Json& message) {
  std::string path = TextOf(message, "path");
  if (path.empty()) path = platform::HomeFolder();
  log::Printf("📂 List: {}", path);
  auto entries = platform::ReadFolder(path);
  if (!entries) return sendJSON(errReply(entries.error()));
  std::vector<Row> rows;
  rows.reserve(entries->size());
  for (const auto& entry : *entries) {
    rows.push_back({entry.status.isFolder, LowerCase(entry.name),
                    entryJSON(entry.name, JoinClean(path, entry.name, targets_.style), entry.status)});
  }
  sortFoldersFirst(rows);
  Json list = Json::array();
  for (auto& row : rows) list.push_back(std::move(row.json));
  return sendJSON({{"op", "list"}, {"path", path}, {"entries", std::move(list)}});
}

Result<> Service::handleDrivesOp() {
  log::Print("📂 handleDrivesOp called - listing drives...");
  Json list = Json::array();
  for (const std::string& root : platform::DriveRoots()) {
    // A: and B: (floppy drives) are never offered.
    if (targets_.style == platform::PathStyle::Windows && (root.starts_with("A:") || root.starts_with("B:"))) continue;
    list.push_back({{"name", DriveName(root, targets_.style)}, {"path", root}, {"dir", true}, {"size", 0}, {"mod", 0}});
  }
  return sendJSON({{"op", "drives"}, {"entries", std::move(list)}});
}

Result<> Service::handleGetOp(const Json& message) {
  const std::string path = TextOf(message, "path");
  const auto fid = static_cast<std::uint16_t>(Truncated<std::int64_t>(NumberOf(message, "fid")));
  std::int64_t offset = Truncated<std::int64_t>(NumberOf(message, "off"));
  log::Printf("📤 Get: {} (fid={}, offset={})", path, fid, offset);
  auto file = platform::ReadableFile::Open(path);
  if (!file) return sendJSON(errReply(file.error()));
  const std::int64_t size = file->Status().size;
  offset = std::max<std::int64_t>(offset, 0);
  if (offset > size)
    return sendJSON(errReply(Error(fmt::format("offset {} beyond the end of {} ({} bytes)", offset, path, size))));
  if (offset > 0) {
    if (auto sought = file->Seek(offset); !sought) return sendJSON(errReply(sought.error()));
  }
  const std::size_t chunkBytes = chunkBytesFor(
      {{"op", "put"}, {"path", path}, {"fid", 65535}, {"c", 65535}, {"t", 65535}, {"size", size}, {"data", ""}});
  if (chunkBytes == 0) return sendJSON(errReply(Error(fmt::format("path too long to send: {}", path))));
  const auto chunk = static_cast<std::int64_t>(chunkBytes);
  const auto total = static_cast<std::uint16_t>((size - offset + chunk - 1) / chunk);
  std::uint16_t index = 0;
  std::vector<std::uint8_t> buffer(chunkBytes);
  for (;;) {
    // Fill the chunk whole unless the file ends, so that chunk counts match "t".
    std::size_t filled = 0;
    Result<std::size_t> read = 0;
    while (filled < buffer.size()) {
      read = file->Read(std::span(buffer).subspan(filled));
      if (!read || *read == 0) break;
      filled += *read;
    }
    if (!read) return sendJSON(errReply(read.error()));
    if (filled == 0) {
      log::Printf("✅ File sent: {} ({} bytes, {} chunks)", path, size, index);
      return sendJSON({{"op", "ack"}, {"fid", fid}, {"path", path}});
    }
    const Json reply = {{"op", "put"},
                        {"path", path},
                        {"fid", fid},
                        {"c", index},
                        {"t", total},
                        {"size", size},
                        {"data", platform::Base64Encode(std::span(buffer).first(filled))}};
    if (auto sent = sendChunk(reply); !sent) return sent;
    index++;
    if (index % 64 == 0) log::Printf("📤 Progress: {}/{} chunks", index, total);
  }
}

Result<> Service::handlePutOp(const Json& message) {
  const std::string path = TextOf(message, "path");
  const std::int64_t fid = Truncated<std::int64_t>(NumberOf(message, "fid"));
  const std::int64_t c = Truncated<std::int64_t>(NumberOf(message, "c"));
  const std::int64_t t = Truncated<std::int64_t>(NumberOf(message, "t"));
  std::vector<std::uint8_t> bytes;
  if (IsText(message, "data")) {
    auto decoded = platform::Base64Decode(TextOf(message, "data"));
    if (!decoded) return sendJSON({{"op", "err"}, {"error", "invalid data encoding"}});
    bytes = std::move(*decoded);
  }
  const std::string key = std::to_string(fid);
  auto found = uploads_.find(key);
  if (found == uploads_.end()) {
    if (const std::string folder = ParentOf(path, targets_.style); !folder.empty()) {
      if (auto created = platform::CreateFolders(folder); !created) return sendJSON(errReply(created.error()));
    }
    auto upload = startUpload(path);
    if (!upload) return sendJSON(errReply(upload.error()));
    (*upload)->id = key;
    found = uploads_.emplace(key, std::move(*upload)).first;
    log::Printf("📥 Receiving: {}", path);
  }
  Upload& upload = *found->second;
  if (!bytes.empty() && upload.failure.empty()) {
    if (auto written = upload.file.Write(bytes); !written) {
      // The first failure is answered at once; the upload then fails as a whole at its last chunk.
      upload.failure = written.error().text();
      (void)sendJSON(errReply(written.error()));
    } else {
      upload.received += static_cast<std::int64_t>(bytes.size());
    }
  }
  if (t > 0 && static_cast<std::uint16_t>(c) == static_cast<std::uint16_t>(t - 1)) {
    auto owned = std::move(found->second);
    uploads_.erase(found);
    if (auto finished = finishUpload(*owned); !finished) return sendJSON(errReply(finished.error()));
    log::Printf("✅ File received: {} ({} bytes)", owned->finalPath, owned->received);
    return sendJSON({{"op", "ack"}, {"fid", fid}, {"path", owned->finalPath}});
  }
  if (c > 0 && c % 64 == 0) return sendJSON({{"op", "ack"}, {"fid", fid}, {"c", c}});
  return {};
}

Result<> Service::handleMkdirOp(const Json& message) {
  const std::string path = TextOf(message, "path");
  log::Printf("📁 Mkdir: {}", path);
  if (auto created = platform::CreateFolders(path); !created) return sendJSON(errReply(created.error()));
  return sendJSON({{"op", "ack"}, {"path", path}});
}

Result<> Service::handleRmOp(const Json& message) {
  const std::string path = TextOf(message, "path");
  log::Printf("🗑️ Rm: {}", path);
  if (auto removed = platform::RemoveTree(path); !removed) return sendJSON(errReply(removed.error()));
  return sendJSON({{"op", "ack"}, {"path", path}});
}

Result<> Service::handleMvOp(const Json& message) {
  const std::string path = TextOf(message, "path");
  const std::string target = TextOf(message, "target");
  log::Printf("✏️ Mv: {} -> {}", path, target);
  if (auto moved = platform::RenameFile(path, target); !moved) return sendJSON(errReply(moved.error()));
  return sendJSON({{"op", "ack"}, {"path", path}, {"target", target}});
}

// ---- the "type" protocol

Result<> Service::handleTransferStart(const Json& message) {
  const std::string id = TextOf(message, "id");
  const std::string filename = TextOf(message, "filename");
  const std::int64_t size = Truncated<std::int64_t>(NumberOf(message, "size"));
  log::Printf("📥 Receiving file: {} ({} bytes)", filename, size);
  // A second start of an id still open ends the first upload: its file is closed and removed.
  if (auto earlier = uploads_.find(id); earlier != uploads_.end()) {
    discardUpload(*earlier->second);
    uploads_.erase(earlier);
  }
  // The download folder is made when the first upload needs it.
  if (auto created = platform::CreateFolders(targets_.downloadDir); !created)
    log::Printf("Warning: Failed to create download directory: {}", created.error());
  auto upload = startUpload(JoinClean(targets_.downloadDir, filename, targets_.style));
  if (!upload) {
    const std::string text = fmt::format("Failed to create file: {}", upload.error());
    sendError(id, text);
    return std::unexpected(upload.error());
  }
  (*upload)->id = id;
  (*upload)->filename = filename;
  (*upload)->size = size;
  uploads_.emplace(id, std::move(*upload));
  log::Printf("✅ File transfer started: {}", filename);
  return {};
}

Result<> Service::handleFileChunk(const Json& message) {
  const std::string id = TextOf(message, "id");
  const auto found = uploads_.find(id);
  if (found == uploads_.end()) return Failf("transfer not found: {}", id);
  Upload& upload = *found->second;
  auto bytes = platform::Base64Decode(TextOf(message, "data"));
  if (!bytes) {
    sendError(id, fmt::format("Failed to decode chunk: {}", bytes.error()));
    return std::unexpected(bytes.error());
  }
  if (!upload.failure.empty()) return Failf("transfer failed: {}", upload.failure);
  if (auto written = upload.file.Write(*bytes); !written) {
    upload.failure = written.error().text();
    sendError(id, fmt::format("Failed to write chunk: {}", written.error()));
    return written;
  }
  upload.received += static_cast<std::int64_t>(bytes->size());
  if (upload.size > 0) {
    const std::int64_t percent = upload.received * 100 / upload.size;
    if (percent % 10 == 0 && upload.received > 0)
      log::Printf("📊 Transfer progress: {}% ({}/{} bytes)", percent, upload.received, upload.size);
  }
  return {};
}

Result<> Service::handleTransferComplete(const Json& message) {
  const std::string id = TextOf(message, "id");
  const auto found = uploads_.find(id);
  if (found == uploads_.end()) return Failf("transfer not found: {}", id);
  auto upload = std::move(found->second);
  uploads_.erase(found);
  if (auto finished = finishUpload(*upload); !finished) {
    log::Printf("Warning: Failed to close file: {}", finished.error());
    sendError(id, fmt::format("Failed to write chunk: {}", finished.error()));
    return finished;
  }
  log::Printf("✅ File received successfully: {}", upload->filename);
  return sendIfChannel({{"type", "file_transfer_complete"}, {"id", id}});
}

Result<> Service::handleTransferError(const Json& message) {
  const std::string id = TextOf(message, "id");
  if (const auto found = uploads_.find(id); found != uploads_.end()) {
    discardUpload(*found->second);
    log::Printf("❌ File transfer failed: {} - {}", found->second->filename, TextOf(message, "error"));
    uploads_.erase(found);
  }
  return {};
}

Result<> Service::handleListDirectory(const Json& message) {
  std::string path = TextOf(message, "path");
  const std::string requestID = TextOf(message, "request_id");
  if (path.empty() || path == "~") {
    path = platform::HomeFolder();
    if (path.empty()) path = targets_.style == platform::PathStyle::Windows ? "C:\\" : "/";
  }
  path = CompleteDriveLetter(path, targets_.style);
  log::Printf("📂 Listing directory: {}", path);
  auto entries = platform::ReadFolder(path);
  if (!entries) {
    (void)sendIfChannel({{"type", "directory_listing"},
                         {"request_id", requestID},
                         {"path", path},
                         {"error", entries.error().text()},
                         {"files", Json::array()}});
    return std::unexpected(entries.error());
  }
  std::vector<Row> rows;
  rows.reserve(entries->size());
  for (const auto& entry : *entries) {
    rows.push_back({entry.status.isFolder, LowerCase(entry.name),
                    fileInfoJSON(entry.name, JoinClean(path, entry.name, targets_.style), entry.status)});
  }
  sortFoldersFirst(rows);
  Json files = Json::array();
  for (auto& row : rows) files.push_back(std::move(row.json));
  return sendJSON(
      {{"type", "directory_listing"}, {"request_id", requestID}, {"path", path}, {"files", std::move(files)}});
}

Result<> Service::handleRequestFile(const Json& message) {
  const std::string path = TextOf(message, "path");
  if (path.empty()) return Fail("no path specified");
  log::Printf("📤 File requested: {}", path);
  return SendFile(path);
}

namespace {

Json operationResult(const std::string& requestID, const char* operation, const std::string& path,
                     const Result<>& outcome) {
  Json reply = {{"type", "operation_result"},
                {"request_id", requestID},
                {"operation", operation},
                {"path", path},
                {"success", outcome.has_value()}};
  if (!outcome) reply["error"] = outcome.error().text();
  return reply;
}

}  // namespace

Result<> Service::handleCreateDirectory(const Json& message) {
  const std::string path = TextOf(message, "path");
  if (path.empty()) return Fail("no path specified");
  log::Printf("📁 Creating directory: {}", path);
  const Result<> created = platform::CreateFolders(path);
  return sendJSON(operationResult(TextOf(message, "request_id"), "create_directory", path, created));
}

Result<> Service::handleDeleteItem(const Json& message) {
  const std::string path = TextOf(message, "path");
  if (path.empty()) return Fail("no path specified");
  log::Printf("🗑️ Deleting: {}", path);
  const std::string requestID = TextOf(message, "request_id");
  if (auto status = platform::StatPath(path); !status) {
    (void)sendIfChannel(operationResult(requestID, "delete", path, std::unexpected(status.error())));
    return std::unexpected(status.error());
  }
  const Result<> removed = platform::RemoveTree(path);
  (void)sendIfChannel(operationResult(requestID, "delete", path, removed));
  return removed;
}

Result<> Service::handleRenameItem(const Json& message) {
  const std::string from = TextOf(message, "old_path");
  const std::string to = TextOf(message, "new_path");
  if (from.empty() || to.empty()) return Fail("paths not specified");
  log::Printf("✏️ Renaming: {} -> {}", from, to);
  const Result<> renamed = platform::RenameFile(from, to);
  (void)sendIfChannel(operationResult(TextOf(message, "request_id"), "rename", to, renamed));
  return renamed;
}

Result<> Service::SendFile(const std::string& path) {
  auto file = platform::ReadableFile::Open(path);
  if (!file) return Wrap(file.error(), "failed to open file");
  const platform::PathStatus status = file->Status();
  const std::string id = fmt::format("upload_{}", status.modifiedNanoseconds);
  const std::string name = BaseName(path, targets_.style);
  log::Printf("📤 Sending file: {} ({} bytes)", name, status.size);
  if (auto sent = sendJSON({{"type", "file_transfer_start"}, {"id", id}, {"filename", name}, {"size", status.size}});
      !sent)
    return sent;
  const std::size_t chunkBytes =
      chunkBytesFor({{"type", "file_chunk"}, {"id", id}, {"offset", status.size}, {"data", ""}});
  std::vector<std::uint8_t> buffer(chunkBytes);
  std::int64_t offset = 0;
  for (;;) {
    auto read = file->Read(buffer);
    if (!read) {
      sendError(id, fmt::format("Failed to read file: {}", read.error()));
      return std::unexpected(read.error());
    }
    if (*read == 0) {
      if (auto sent = sendJSON({{"type", "file_transfer_complete"}, {"id", id}}); !sent) return sent;
      log::Printf("✅ File sent successfully: {}", name);
      return {};
    }
    const Json chunk = {{"type", "file_chunk"},
                        {"id", id},
                        {"offset", offset},
                        {"data", platform::Base64Encode(std::span(buffer).first(*read))}};
    if (auto sent = sendChunk(chunk); !sent) {
      sendError(id, fmt::format("Failed to send chunk: {}", sent.error()));
      return sent;
    }
    offset += static_cast<std::int64_t>(*read);
    if (status.size > 0 && offset * 100 / status.size % 10 == 0)
      log::Printf("📤 Upload progress: {}%", offset * 100 / status.size);
  }
}

// ---- the default data channel's requests

void Service::HandleDirListRequest(const std::string& path) {
  log::Printf("📂 Directory listing requested: {}", path);
  Json reply = {{"type", "dir_list_response"}, {"path", path}, {"files", Json::array()}, {"error", ""}};
  if (auto entries = platform::ReadFolder(path); !entries) {
    reply["error"] = entries.error().text();
  } else {
    for (const auto& entry : *entries)
      reply["files"].push_back(fileInfoJSON(entry.name, JoinClean(path, entry.name, targets_.style), entry.status));
  }
  sendResponse(reply);
}

void Service::HandleDrivesListRequest() {
  log::Print("💾 Drives listing requested");
  sendResponse({{"type", "drives_list_response"}, {"drives", platform::DriveRoots()}});
}

void Service::HandleFileRequest(const std::string& remotePath) {
  log::Printf("📥 File request: {}", remotePath);
  // The file goes to the controller as a download on the file channel, read as it is sent, never whole in memory.
  auto file = platform::ReadableFile::Open(remotePath);
  if (!file) {
    sendResponse({{"type", "file_response_error"}, {"path", remotePath}, {"error", file.error().text()}});
    return;
  }
  log::Printf("📤 Sending file: {} ({} bytes)", remotePath, file->Status().size);
  if (auto sent = SendFile(remotePath); !sent) {
    log::Printf("❌ File transfer error: {}", sent.error());
    sendResponse({{"type", "file_response_error"}, {"path", remotePath}, {"error", sent.error().text()}});
  }
}

}  // namespace dravonik::files
