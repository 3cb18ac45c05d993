#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "platform/files.h"
#include "rtc/rtc.h"

// The file manager of one connection: the compact "op" protocol and the "type" transfer protocol of the file channel,
// and the file requests of the default data channel. Everything here runs on one thread (the connection's file
// worker), one message after another; nothing of it runs on the WebRTC event thread.
//
// Uploads are written to a temporary file beside the final one ("." + name + ".part-" + random) and renamed to the
// final name only when complete, so a broken, abandoned or failed upload never leaves a truncated file under the
// final name; Abort (the connection's end) closes and removes every upload still open.
namespace dravonik::files {

using Channel = std::shared_ptr<rtc::DataChannel>;

// Largest message the WebRTC stack sends, and the file bytes one message carries in Base64.
inline constexpr std::size_t kMaxMessageBytes = 65536;
inline constexpr std::size_t kChunkBytes = 48000;

class Service {
 public:
  struct Targets {
    std::function<Channel()> fileChannel;     // every reply of the file protocols; none until it arrives
    std::function<Channel()> defaultChannel;  // replies to the default data channel's requests
    std::string downloadDir;                  // where "file_transfer_start" uploads go
    // Waits until the channel can take more (its buffered amount is low enough); false when the connection ends.
    std::function<bool(const Channel&)> waitForRoom;
    platform::PathStyle style = platform::NativePathStyle();
  };

  explicit Service(Targets targets);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // HandleIncomingData: one message of the file channel, or a transfer message forwarded from the default channel.
  Result<> HandleIncomingData(std::span<const std::uint8_t> data);

  // The default data channel's requests; their replies go on that channel.
  void HandleDirListRequest(const std::string& path);
  void HandleDrivesListRequest();
  void HandleFileRequest(const std::string& remotePath);

  // SendFile: a download to the controller on the file channel.
  Result<> SendFile(const std::string& path);

  // Closes every upload still open and removes its partial file.
  void Abort();

  std::size_t OpenUploads() const { return uploads_.size(); }

  // Where uploads of the "type" protocol go: in the service session the system's temporary folder, otherwise the
  // user's Downloads folder, each then "Dravonik".
  static std::string DownloadFolder(bool session0);

 private:
  struct Upload;

  Result<> handleTotalCMDMessage(const std::string& op, const Json& message);
  Result<> handleListOp(const Json& message);
  Result<> handleDrivesOp();
  Result<> handleGetOp(const Json& message);
  Result<> handlePutOp(const Json& message);
  Result<> handleMkdirOp(const Json& message);
  Result<> handleRmOp(const Json& message);
  Result<> handleMvOp(const Json& message);

  Result<> handleTransferStart(const Json& message);
  Result<> handleFileChunk(const Json& message);
  Result<> handleTransferComplete(const Json& message);
  Result<> handleTransferError(const Json& message);
  Result<> handleListDirectory(const Json& message);
  Result<> handleRequestFile(const Json& message);
  Result<> handleCreateDirectory(const Json& message);
  Result<> handleDeleteItem(const Json& message);
  Result<> handleRenameItem(const Json& message);

  // sendJSON: one reply on the file channel.
  Result<> sendJSON(const Json& reply);
  // One encoded reply on an open channel (binary, as every reply of the file channel).
  static Result<> sendText(const Channel& channel, const std::string& text);
  // A reply that is dropped silently when there is no file channel yet.
  Result<> sendIfChannel(const Json& reply);
  void sendError(const std::string& id, const std::string& text);
  void sendResponse(const Json& reply);
  // Sends one chunk of a download once the channel has room for it.
  Result<> sendChunk(const Json& reply);

  // Starts an upload to `finalPath` in a new temporary file beside it.
  Result<std::unique_ptr<Upload>> startUpload(const std::string& finalPath);
  // Closes the upload's file and renames it to its final name; on failure the temporary file is removed.
  Result<> finishUpload(Upload& upload);
  void discardUpload(Upload& upload);

  Targets targets_;
  // activeTransfers: uploads in progress by transfer id ("op" uploads by the decimal text of their fid).
  std::map<std::string, std::unique_ptr<Upload>> uploads_;
};

}  // namespace dravonik::files
