import { strict as assert } from "node:assert";
import { test } from "node:test";
import { FrameAssembler, frameFromPayload } from "../src/frames";

const JPEG = Uint8Array.from([0xff, 0xd8, 0xff, 0xe0, 1, 2, 3, 4, 5, 6, 7, 8, 9]);

function chunks(id: number, payload: Uint8Array, size: number): Uint8Array[] {
  const count = Math.ceil(payload.length / size);
  return Array.from({ length: count }, (_, index) =>
    Uint8Array.from([0xfe, id >> 8, id & 0xff, index, count, ...payload.subarray(index * size, (index + 1) * size)]),
  );
}

void test("whole frames: plain JPEG, full-frame marker, anything else", () => {
  assert.deepEqual(frameFromPayload(JPEG), { jpeg: JPEG, full: false });
  const full = Uint8Array.from([1, 0, 0, 0, ...JPEG]);
  assert.deepEqual(frameFromPayload(full), { jpeg: JPEG, full: true });
  assert.equal(frameFromPayload(new TextEncoder().encode('{"type":"stats"}')), null);
  assert.equal(new FrameAssembler().push(new Uint8Array()), null);
});

void test("chunked frames are put together in any order, a full frame's marker included", () => {
  const assembler = new FrameAssembler();
  const payload = Uint8Array.from([1, 0, 0, 0, ...JPEG]);
  const parts = chunks(7, payload, 5);
  assert.equal(parts.length, 4);
  assert.equal(assembler.push(parts[2]), null);
  assert.equal(assembler.push(parts[0]), null);
  assert.equal(assembler.push(parts[0]), null); // a duplicate changes nothing
  assert.equal(assembler.push(parts[3]), null);
  assert.deepEqual(assembler.push(parts[1]), { jpeg: JPEG, full: true });
});

void test("a frame that lost a chunk is dropped once a newer one is complete; ids wrap", () => {
  const assembler = new FrameAssembler();
  const lost = chunks(65535, JPEG, 4);
  assembler.push(lost[0]);
  const next = chunks(0, JPEG, 4); // 65535 + 1 wraps to 0
  let frame = null;
  for (const part of next) frame = assembler.push(part);
  assert.deepEqual(frame, { jpeg: JPEG, full: false });
  // The rest of the older frame arriving late is not shown over the newer one.
  for (const part of lost.slice(1)) assert.equal(assembler.push(part), null);
  // Malformed chunks: index beyond the count, count 0, header only.
  assert.equal(assembler.push(Uint8Array.from([0xfe, 0, 1, 3, 2, 9])), null);
  assert.equal(assembler.push(Uint8Array.from([0xfe, 0, 1, 0, 0, 9])), null);
  assert.equal(assembler.push(Uint8Array.from([0xfe, 0, 1])), null);
});
