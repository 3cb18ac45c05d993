// Screen frames as the agent sends them on a data channel: a message is either a whole frame, or one chunk of a
// larger frame (marker 0xFE, frame id, chunk index, chunk count, data). A frame is a JPEG file, or a full frame:
// the four bytes 01 00 00 00 and then the JPEG.

export interface Frame {
  jpeg: Uint8Array;
  full: boolean;
}

const CHUNK_MARKER = 0xfe;
const FULL_MARKER = [0x01, 0x00, 0x00, 0x00];

interface Partial {
  count: number;
  parts: (Uint8Array | undefined)[];
  received: number;
}

export function frameFromPayload(payload: Uint8Array): Frame | null {
  if (payload.length >= 6 && FULL_MARKER.every((byte, i) => payload[i] === byte)) {
    return { jpeg: payload.subarray(4), full: true };
  }
  if (payload.length >= 2 && payload[0] === 0xff && payload[1] === 0xd8) return { jpeg: payload, full: false };
  return null;
}

// Puts chunked frames back together. Chunks of one frame may come out of order (the video channel is unordered and
// unreliable); a frame whose chunks do not all arrive is dropped once a newer frame is complete.
export class FrameAssembler {
  private pending = new Map<number, Partial>();
  private lastId = -1;

  // Returns the frame that this message completes, or null (a chunk of an unfinished frame, or not a frame).
  push(message: Uint8Array): Frame | null {
    if (message.length === 0) return null;
    if (message[0] !== CHUNK_MARKER) return frameFromPayload(message);
    if (message.length < 5) return null;
    const id = (message[1] << 8) | message[2];
    const index = message[3];
    const count = message[4];
    if (count === 0 || index >= count) return null;
    if (this.isOlder(id)) return null;
    let partial = this.pending.get(id);
    if (!partial || partial.count !== count) {
      partial = { count, parts: new Array<Uint8Array | undefined>(count), received: 0 };
      this.pending.set(id, partial);
    }
    if (partial.parts[index]) return null;
    partial.parts[index] = message.slice(5);
    partial.received += 1;
    if (partial.received < count) {
      this.dropStale(id);
      return null;
    }
    this.pending.delete(id);
    this.lastId = id;
    for (const other of [...this.pending.keys()]) if (this.isOlder(other)) this.pending.delete(other);
    const size = partial.parts.reduce((sum, part) => sum + (part?.length ?? 0), 0);
    const payload = new Uint8Array(size);
    let at = 0;
    for (const part of partial.parts) {
      if (!part) return null;
      payload.set(part, at);
      at += part.length;
    }
    return frameFromPayload(payload);
  }

  // Frame ids are 16 bits and wrap: the last complete id and up to half the range behind it count as done.
  private isOlder(id: number): boolean {
    if (this.lastId < 0) return false;
    const behind = (this.lastId - id + 0x10000) & 0xffff;
    return behind < 0x8000;
  }

  private dropStale(current: number): void {
    if (this.pending.size <= 4) return;
    for (const id of [...this.pending.keys()]) {
      if (id !== current && this.pending.size > 4) this.pending.delete(id);
    }
  }
}
