/*
 * Checks the message format, numbering, channel choice and failure handling of FrameTransport
 * against fake data channels. The fixture's transport reads the fixture's two channel pointers at
 * each send, so a test changes the link by assigning a pointer or setting a fake's state between
 * frames. The fakes record what they were sent; parseChunk takes chunk messages apart again, and
 * the tests join the pieces to compare them with the payload.
 */
#include "stream/frame_transport.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/fakes/fake_data_channel.h"

namespace dravonik::stream {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A payload whose bytes tell their position, so a misplaced byte shows.
Bytes payloadOf(std::size_t size, std::uint8_t first = 0xFF) {
  Bytes bytes(size);
  // The i * 7 part alone repeats every 256 bytes; i / 251 shifts it, so that bytes 1 and 257, for
  // example, hold 7 and 8.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  if (size > 0) bytes[0] = first;
  return bytes;
}

struct Chunk {
  std::uint8_t marker;
  std::uint16_t id;
  std::uint8_t index;
  std::uint8_t count;
  Bytes data;
};

Chunk parseChunk(const Bytes& message) {
  EXPECT_GE(message.size(), kChunkHeaderSize);
  // The id travels high byte first: bytes 01 02 read as 258.
  return {message[0], static_cast<std::uint16_t>(message[1] << 8 | message[2]), message[3], message[4],
          Bytes(message.begin() + kChunkHeaderSize, message.end())};
}

class FrameTransportTest : public ::testing::Test {
 protected:
  // The lambda runs at each send and not during construction, so it may read the members declared
  // after it.
  FrameTransport transport{[this] { return FrameChannels{video, data}; }};
  std::shared_ptr<FakeDataChannel> video;
  std::shared_ptr<FakeDataChannel> data = std::make_shared<FakeDataChannel>("data");
};

TEST_F(FrameTransportTest, PayloadUpTo60000BytesGoesOutUnchanged) {
  // The last size is the largest that still fits one message.
  for (const std::size_t size : {std::size_t{1}, std::size_t{2}, kChunkDataSize}) {
    SCOPED_TRACE(size);
    const Bytes payload = payloadOf(size);
    ASSERT_TRUE(transport.sendFrameChunked(payload));
    const auto message = data->Messages().back();
    EXPECT_EQ(message.data, payload);
    EXPECT_FALSE(message.isText);
    // The same address shows that a payload without a prefix bypasses the transport's own buffer.
    EXPECT_EQ(message.source, payload.data()) << "handed to the channel without a copy";
  }
  EXPECT_EQ(data->Messages().size(), 3u);
}

TEST_F(FrameTransportTest, LargerPayloadIsCutIntoNumberedChunks) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunkSizes;
  };
  // One byte over the limit must give a second chunk, and an exact multiple must not give an empty
  // third one.
  const Case cases[] = {
      {60001, {60000, 1}},
      {150000, {60000, 60000, 30000}},
      {120000, {60000, 60000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // The fake keeps the messages of the earlier cases, so this case's chunks start at this index.
    const std::size_t before = data->Messages().size();
    const Bytes payload = payloadOf(c.size);
    ASSERT_TRUE(transport.sendFrameChunked(payload));
    const auto messages = data->Messages();
    ASSERT_EQ(messages.size() - before, c.chunkSizes.size());
    Bytes joined;
    for (std::size_t i = 0; i < c.chunkSizes.size(); ++i) {
      const Chunk chunk = parseChunk(messages[before + i].data);
      EXPECT_EQ(chunk.marker, 0xFE);
      EXPECT_EQ(chunk.id, transport.frameID());
      // The receiver can place a chunk by its index alone, which counts from 0.
      EXPECT_EQ(chunk.index, i);
      EXPECT_EQ(chunk.count, c.chunkSizes.size());
      EXPECT_EQ(chunk.data.size(), c.chunkSizes[i]);
      joined.insert(joined.end(), chunk.data.begin(), chunk.data.end());
    }
    EXPECT_EQ(joined, payload);
  }
}

TEST_F(FrameTransportTest, FullFrameCarriesTheMarkerAheadOfTheJPEG) {
  const Bytes small = payloadOf(1000);
  ASSERT_TRUE(transport.sendFullFrame(small));
  Bytes expected = {0x01, 0x00, 0x00, 0x00};
  expected.insert(expected.end(), small.begin(), small.end());
  EXPECT_EQ(data->Messages().back().data, expected);

  // Chunked, the marker sits at the start of chunk 0's data, and the JPEG follows across the chunks.
  const Bytes jpeg = payloadOf(2 * kChunkDataSize);
  // Marker and JPEG make 120004 bytes, so the JPEG that would fill two chunks exactly now needs a
  // third.
  ASSERT_TRUE(transport.sendFullFrame(jpeg));
  const auto messages = data->Messages();
  // One whole message from the small frame and three chunks from this one.
  ASSERT_EQ(messages.size(), 4u);
  const Chunk first = parseChunk(messages[1].data);
  EXPECT_EQ(first.count, 3);
  // The fifth byte is the first of the JPEG, so nothing lies between the marker and the picture.
  EXPECT_EQ(Bytes(first.data.begin(), first.data.begin() + 5), (Bytes{0x01, 0x00, 0x00, 0x00, 0xFF}));
  Bytes joined;
  for (std::size_t i = 1; i < messages.size(); ++i) {
    const Chunk chunk = parseChunk(messages[i].data);
    joined.insert(joined.end(), chunk.data.begin(), chunk.data.end());
  }
  expected = {0x01, 0x00, 0x00, 0x00};
  expected.insert(expected.end(), jpeg.begin(), jpeg.end());
  EXPECT_EQ(joined, expected);
  // 120004 - 2 * 60000 leaves 4 bytes, the end of the JPEG.
  EXPECT_EQ(parseChunk(messages[3].data).data.size(), 4u);
}

TEST_F(FrameTransportTest, EveryFrameUsesUpAnIdAndTheIdWraps) {
  EXPECT_EQ(transport.frameID(), 0);
  ASSERT_TRUE(transport.sendFrameChunked(payloadOf(10)));
  EXPECT_EQ(transport.frameID(), 1);
  // 70000 bytes force chunking, because only chunk messages carry the id where the test can read
  // it back.
  ASSERT_TRUE(transport.sendFrameChunked(payloadOf(70000)));
  EXPECT_EQ(parseChunk(data->Messages().back().data).id, 2);

  // Failed frames use up their ids too.
  data->SetState(rtc::DataChannelState::Closed);
  while (transport.frameID() != 65534) ASSERT_FALSE(transport.sendFrameChunked(payloadOf(10)));
  // The loop stopped with 65534 used, so the next three frames must carry 65535, 0 and 1.
  data->SetState(rtc::DataChannelState::Open);
  ASSERT_TRUE(transport.sendFrameChunked(payloadOf(70000)));
  EXPECT_EQ(parseChunk(data->Messages().back().data).id, 65535);
  ASSERT_TRUE(transport.sendFrameChunked(payloadOf(70000)));
  EXPECT_EQ(parseChunk(data->Messages().back().data).id, 0);
  ASSERT_TRUE(transport.sendFrameChunked(payloadOf(70000)));
  EXPECT_EQ(parseChunk(data->Messages().back().data).id, 1);
}

TEST_F(FrameTransportTest, ChannelChoice) {
  const Bytes payload = payloadOf(100);

  // A video channel that is not open yet is passed over.
  video = std::make_shared<FakeDataChannel>("video", rtc::DataChannelState::Connecting);
  // The payload reaches the default channel, and no send is even tried on the connecting one.
  ASSERT_TRUE(transport.sendFrameChunked(payload));
  EXPECT_EQ(data->Messages().size(), 1u);
  EXPECT_EQ(video->SendAttempts(), 0u);

  // The same channel object changes state between two frames; the next frame must notice without a
  // new transport.
  video->SetState(rtc::DataChannelState::Open);
  ASSERT_TRUE(transport.sendFrameChunked(payload));
  EXPECT_EQ(video->Messages().size(), 1u);
  EXPECT_EQ(data->Messages().size(), 1u);

  // Frames still go to the open video channel when the default data channel is gone.
  data = nullptr;
  ASSERT_TRUE(transport.sendFrameChunked(payload));
  EXPECT_EQ(video->Messages().size(), 2u);

  video->SetState(rtc::DataChannelState::Closed);
  auto sent = transport.sendFrameChunked(payload);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "no channel available for sending");

  video = nullptr;
  // Closing counts as not open, just like Closed and Connecting.
  data = std::make_shared<FakeDataChannel>("data", rtc::DataChannelState::Closing);
  sent = transport.sendFrameChunked(payload);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "no channel available for sending");
  EXPECT_EQ(data->SendAttempts(), 0u);
  // Three frames were sent and two failed, and all five took an id.
  EXPECT_EQ(transport.frameID(), 5);
}

TEST_F(FrameTransportTest, FailedChunkEndsTheFrame) {
  // The argument counts sends from 0: the first chunk gets through, and sends fail from the second
  // on.
  data->FailFromSend(1);
  const auto sent = transport.sendFrameChunked(payloadOf(150000));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "send failed: queue full");
  // The payload needs three chunks; the third is not tried after the second is refused.
  EXPECT_EQ(data->SendAttempts(), 2u);
  ASSERT_EQ(data->Messages().size(), 1u);
  EXPECT_EQ(parseChunk(data->Messages()[0].data).index, 0);

  // A failed send of a whole payload is the frame's result as well.
  EXPECT_FALSE(transport.sendFrameChunked(payloadOf(10)));
  EXPECT_EQ(transport.frameID(), 2);
}

TEST_F(FrameTransportTest, At255ChunksTheFormatIsFull) {
  // 255 * 60000 = 15300000 bytes, the largest payload that can be numbered.
  ASSERT_TRUE(transport.sendFrameChunked(payloadOf(kMaxPayloadSize)));
  const auto messages = data->Messages();
  ASSERT_EQ(messages.size(), 255u);
  EXPECT_EQ(parseChunk(messages.back().data).index, 254);
  EXPECT_EQ(parseChunk(messages.back().data).count, 255);

  // One byte more would need a 256th chunk, whose count and index a byte cannot carry: nothing is sent.
  const auto sent = transport.sendFullFrame(payloadOf(kMaxPayloadSize - 3));
  ASSERT_FALSE(sent);
  // The 4 marker bytes count as well: 15299997 + 4 = 15300001.
  EXPECT_EQ(sent.error().text(), "frame too large: 15300001 bytes need 256 chunks, at most 255 fit the format");
  // Still the 255 sends of the first frame: the size check comes before the first chunk.
  EXPECT_EQ(data->SendAttempts(), 255u);
  EXPECT_EQ(transport.frameID(), 2);
}

}  // namespace
}  // namespace dravonik::stream
