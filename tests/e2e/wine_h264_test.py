#!/usr/bin/python3
"""The downloaded OpenH264 DLL's H.264, decoded on the Linux side.

Runs the Windows unit test OpenH264Download.* under Wine (it downloads the cross-built DLL through the provisioning,
loads it, and encodes a GDI-captured frame of a known picture), then decodes the stream it leaves with FFmpeg's
decoder (python3-av) and compares the picture with the captured frame.

Usage: wine_h264_test.py <wine state folder> <unit_tests.exe> <openh264.dll>
"""

import os
import subprocess
import sys
import tempfile

import av
import numpy

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")


def main(state, unit_tests, dll):
    with tempfile.TemporaryDirectory(prefix="dravonik-h264-") as output:
        environment = dict(os.environ, DRAVONIK_TEST_OPENH264_DLL=dll, DRAVONIK_TEST_H264_OUTPUT=output)
        run = subprocess.run(
            [os.path.join(SCRIPTS, "wine-run"), state, unit_tests, "--gtest_filter=OpenH264Download.*"],
            env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=240)
        print(run.stdout)
        if run.returncode != 0 or "[  PASSED  ] 1 test." not in run.stdout or "SKIPPED" in run.stdout:
            return fail("the Windows test did not pass")

        with open(os.path.join(output, "frame.size")) as size:
            width, height = (int(n) for n in size.read().split())
        with open(os.path.join(output, "frame.rgba"), "rb") as raw:
            captured = numpy.frombuffer(raw.read(), numpy.uint8).reshape(height, width, 4)[:, :, :3]
        with open(os.path.join(output, "frame.h264"), "rb") as stream:
            data = stream.read()

    decoder = av.CodecContext.create("h264", "r")
    pictures = []
    # The parser holds the last access unit until it is flushed (None), as the decoder does its last picture.
    for packet in decoder.parse(data) + decoder.parse(None) + [None]:
        pictures.extend(decoder.decode(packet))
    if len(pictures) != 1:
        return fail(f"{len(pictures)} pictures decoded from {len(data)} bytes, expected 1")
    picture = pictures[0]
    if (picture.width, picture.height) != (width, height):
        return fail(f"decoded {picture.width}x{picture.height}, captured {width}x{height}")
    decoded = picture.to_ndarray(format="rgb24")

    # Lossy, and the colour conversion keeps one chroma sample per 2x2 block: close, not equal. The known picture's
    # flat areas must come back within a few steps of each colour channel.
    difference = numpy.abs(decoded.astype(numpy.int16) - captured.astype(numpy.int16))
    mean = float(difference.mean())
    print(f"{width}x{height}, {len(data)} bytes, mean difference {mean:.2f}")
    if mean > 4:
        return fail(f"mean difference {mean:.2f} per channel")
    for x, y, colour in [(100 + 70, 80 + 65, (10, 40, 230)), (100 + 275, 80 + 200, (30, 200, 60)),
                         (100 + 350, 80 + 40, (250, 120, 10))]:
        got = decoded[y, x]
        if max(abs(int(got[i]) - colour[i]) for i in range(3)) > 12:
            return fail(f"pixel {x},{y} decoded as {tuple(int(c) for c in got)}, drawn as {colour}")
    print("ok")
    return 0


def fail(message):
    print("FAILED:", message)
    return 1


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
