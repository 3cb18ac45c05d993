#pragma once

#include <memory>
#include <mutex>

#include "rtc/rtc.h"
#include "stream/frame_transport.h"

namespace dravonik::session {

using ChannelPtr = std::shared_ptr<rtc::DataChannel>;

// The data channels of one connection by role. The controller opens them and the agent sorts them by label:
// "video" carries frames, "control" input, ping, clipboard and stream parameters, "file" the file protocols, and any
// other label becomes the default data channel (frames when no video channel is open, statistics, clipboard, control
// replies). The control channel also serves as the default data channel until a channel of another label arrives.
// Readers take the channel they need and work on it outside the lock.
class Channels {
 public:
  ChannelPtr Default() const;
  ChannelPtr Control() const;
  ChannelPtr Video() const;
  ChannelPtr File() const;
  // The channels frames can go on, as they are now.
  stream::FrameChannels ForFrames() const;

  void SetVideo(ChannelPtr channel);
  // True when the control channel became the default data channel too (there was none yet).
  bool SetControl(ChannelPtr channel);
  void SetFile(ChannelPtr channel);
  // A channel of another label: the default data channel from now on, replacing a control channel put there.
  void SetDefault(ChannelPtr channel);
  // Clears the default data channel and hands it to the caller (to close it).
  ChannelPtr TakeDefault();

 private:
  mutable std::mutex mutex_;
  ChannelPtr dataChannel_;
  ChannelPtr controlChannel_;
  ChannelPtr videoChannel_;
  ChannelPtr fileChannel_;
};

}  // namespace dravonik::session
