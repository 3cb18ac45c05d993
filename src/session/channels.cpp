/*
 * Keeps a connection's channel pointers behind one mutex, so that threads can set and read them
 * independently. Getters return a copy of the pointer, and the lock is not held while the caller
 * uses the channel.
 */
#include "session/channels.h"

namespace dravonik::session {

ChannelPtr Channels::Default() const {
  std::lock_guard lock(mutex_);
  return dataChannel_;
}

ChannelPtr Channels::Control() const {
  std::lock_guard lock(mutex_);
  return controlChannel_;
}

ChannelPtr Channels::Video() const {
  std::lock_guard lock(mutex_);
  return videoChannel_;
}

ChannelPtr Channels::File() const {
  std::lock_guard lock(mutex_);
  return fileChannel_;
}

stream::FrameChannels Channels::ForFrames() const {
  std::lock_guard lock(mutex_);
  // Both pointers are read under one lock, so the pair belongs to a single moment.
  return {videoChannel_, dataChannel_};
}

void Channels::SetVideo(ChannelPtr channel) {
  std::lock_guard lock(mutex_);
  videoChannel_ = std::move(channel);
}

bool Channels::SetControl(ChannelPtr channel) {
  std::lock_guard lock(mutex_);
  controlChannel_ = channel;
  // The control channel also becomes the default when none is set; true tells the caller that this
  // happened.
  if (dataChannel_) return false;
  dataChannel_ = std::move(channel);
  return true;
}

void Channels::SetFile(ChannelPtr channel) {
  std::lock_guard lock(mutex_);
  fileChannel_ = std::move(channel);
}

void Channels::SetDefault(ChannelPtr channel) {
  std::lock_guard lock(mutex_);
  dataChannel_ = std::move(channel);
}

ChannelPtr Channels::TakeDefault() {
  std::lock_guard lock(mutex_);
  // Reading and clearing in one step means that of two callers only one gets the channel, and the
  // other gets null.
  return std::exchange(dataChannel_, nullptr);
}

}  // namespace dravonik::session
