# Prints the RMS level in dBFS of a 16-bit or 32-bit float WAV between two times (seconds).
import math, struct, sys
path, start, end = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
data = open(path, "rb").read()
if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
    sys.exit("not a WAV file: " + path)
fmt = samples = None
at = 12
while at + 8 <= len(data):
    tag, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
    body = data[at + 8:at + 8 + size]
    if tag == b"fmt ":
        fmt = struct.unpack("<HHIIHH", body[:16])
        if fmt[0] == 0xFFFE:
            fmt = (struct.unpack("<H", body[24:26])[0],) + fmt[1:]
    elif tag == b"data":
        samples = body
    at += 8 + size + (size & 1)
if fmt is None or samples is None:
    sys.exit("no sound in " + path)
kind, channels, rate, _, _, bits = fmt
code = {(1, 16): "h", (3, 32): "f"}.get((kind, bits))
if code is None:
    sys.exit("unexpected WAV format in " + path)
width = bits // 8
frames = len(samples) // (width * channels)
first, last = int(start * rate), min(frames, int(end * rate))
if last <= first:
    sys.exit(path + " is shorter than " + str(end) + " s")
values = struct.unpack("<%d%s" % ((last - first) * channels, code),
                       samples[first * width * channels:last * width * channels])
scale = 32768.0 if code == "h" else 1.0
power = sum((v / scale) ** 2 for v in values) / len(values)
if not math.isfinite(power):
    print("nan")
else:
    print("%.2f" % (10 * math.log10(power) if power > 0 else -200.0))
