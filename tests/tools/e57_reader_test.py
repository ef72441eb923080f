"""korvel's scan.e57 read back by an independent reader (pye57, built on the field's reference
library), against what the same import wrote as points.ply, pose.txt, panorama.png and the
summary, and against the grid recomputed from the scan file's own angle tables.

Usage: e57_reader_test.py KORVEL SCANGEN. Exits 77 (skipped) when pye57 cannot be imported.
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

try:
    import numpy as np
    import pye57
except ImportError as missing:  # the reader is installed by scripts/deps
    print(f"skipped: {missing}")
    sys.exit(77)

KORVEL, SCANGEN = sys.argv[1], sys.argv[2]


def run(*args):
    done = subprocess.run(list(args), capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"{args} exited {done.returncode}: {done.stdout}{done.stderr}")
    return done.stdout


def read_ply(path):
    """points.ply as a structured array (x y z double, red green blue uchar, intensity float)."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:end].decode()
    assert "property double x" in header, header
    count = int(re.search(r"element vertex (\d+)", header).group(1))
    dtype = np.dtype([("x", "<f8"), ("y", "<f8"), ("z", "<f8"), ("red", "u1"),
                      ("green", "u1"), ("blue", "u1"), ("intensity", "<f4")])
    return np.frombuffer(data, dtype=dtype, count=count, offset=end)


def decode_png(blob):
    """Pixels of an 8-bit RGB, non-interlaced PNG as a height x width x 3 array."""
    assert blob[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(blob):
        length, kind = struct.unpack(">I4s", blob[pos:pos + 8])
        body = blob[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert (depth, colour, interlace) == (8, 2, 0)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = 3 * width
    out = np.zeros((height, stride), dtype=np.int32)
    prev = np.zeros(stride, dtype=np.int32)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, row = line[0], np.frombuffer(line[1:], dtype=np.uint8).astype(np.int32)
        cur = np.zeros(stride, dtype=np.int32)
        for i in range(stride):
            a = cur[i - 3] if i >= 3 else 0
            b = prev[i]
            c = prev[i - 3] if i >= 3 else 0
            if kind == 0:
                p = 0
            elif kind == 1:
                p = a
            elif kind == 2:
                p = b
            elif kind == 3:
                p = (a + b) // 2
            else:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                p = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
            cur[i] = (row[i] + p) & 0xFF
        out[y], prev = cur, cur
    return out.reshape(height, width, 3)


def quaternion_matrix(w, x, y, z):
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
        [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
        [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)],
    ])


def blob_bytes(node):
    buf = np.zeros(node.byteCount(), dtype=np.uint8)
    if node.byteCount():
        node.read(buf, 0, node.byteCount())
    return bytes(buf)


class E57ReadBack(unittest.TestCase):
    # name, scangen options: grids with several packets and a short last one, without colour and
    # pose, of one line, and without any point.
    CASES = [
        ("colour and pose", ["-l", "60", "-p", "45", "-s", "7"], True, True),
        ("neither colour nor pose", ["-l", "37", "-p", "53", "-s", "2", "--no-colour",
                                     "--no-pose"], False, False),
        ("one line", ["-l", "1", "-p", "50", "-s", "3"], True, True),
        ("no points", ["-l", "0", "-p", "5", "-s", "4", "--no-pose"], True, False),
    ]

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="korvel-e57-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def import_scan(self, name, options):
        scan = os.path.join(self.dir, name.replace(" ", "_") + ".zfs")
        out = os.path.join(self.dir, name.replace(" ", "_"))
        run(SCANGEN, "-q", *options, scan)
        run(KORVEL, "-q", "--format", "ply,e57", "-o", out, scan)
        return scan, out

    def test_read_back_equals_the_other_outputs(self):
        for name, options, colour, pose in self.CASES:
            with self.subTest(name):
                scan, out = self.import_scan(name, options)
                with open(os.path.join(out, "summary.txt")) as f:
                    summary = f.read()
                kept = int(re.search(r"points kept\s+(\d+)", summary).group(1))
                lines, pixels = map(int, re.search(r"grid\s+(\d+) lines x (\d+) pixels",
                                                   summary).groups())
                ply = read_ply(os.path.join(out, "points.ply"))
                self.assertEqual(len(ply), kept)

                e57 = pye57.E57(os.path.join(out, "scan.e57"))
                self.assertEqual(e57.scan_count, 1)
                header = e57.get_header(0)
                self.assertEqual(header.point_count, kept)
                data = e57.read_scan_raw(0)
                for axis in "xyz":
                    got = data["cartesian" + axis.upper()]
                    self.assertEqual(got.dtype, np.float64)
                    np.testing.assert_array_equal(got.view(np.uint64),
                                                  ply[axis].copy().view(np.uint64))
                self.assertEqual(data["intensity"].dtype, np.float32)
                np.testing.assert_array_equal(data["intensity"].view(np.uint32),
                                              ply["intensity"].copy().view(np.uint32))
                if colour:
                    for channel in ("red", "green", "blue"):
                        field = "color" + channel.capitalize()
                        np.testing.assert_array_equal(data[field], ply[channel])
                else:
                    self.assertNotIn("colorRed", data)

                self.check_grid(e57, data, scan, lines, pixels)
                self.check_pose(e57, out, pose)
                self.check_panorama(e57, out, colour)

    def check_grid(self, e57, data, scan, lines, pixels):
        scan_node = e57.root["data3D"][0]
        bounds = scan_node["indexBounds"]
        self.assertEqual((bounds["rowMaximum"].value(), bounds["columnMaximum"].value()),
                         (max(0, lines - 1), max(0, pixels - 1)))
        proto = pye57.libe57.StructureNode(scan_node["points"].prototype())
        self.assertEqual(proto["rowIndex"].maximum(), max(0, lines - 1))
        self.assertEqual(proto["columnIndex"].maximum(), max(0, pixels - 1))
        rows = data["rowIndex"].astype(np.int64)
        columns = data["columnIndex"].astype(np.int64)
        self.assertEqual(len(rows), len(data["cartesianX"]))
        if len(rows) == 0:
            return
        self.assertTrue(np.all((rows >= 0) & (rows < lines) & (columns >= 0) &
                               (columns < pixels)))
        # The points came in line-major order, each pixel at most once.
        self.assertTrue(np.all(np.diff(rows * pixels + columns) > 0))
        # Each point lies along its own pixel's direction, from the file's angle tables.
        with open(scan, "rb") as f:
            raw = f.read()
        tables = np.frombuffer(raw, dtype="<f8", count=lines + pixels, offset=128)
        azimuth, elevation = tables[rows], tables[lines + columns]
        xyz = np.stack([data["cartesianX"], data["cartesianY"], data["cartesianZ"]])
        r = np.linalg.norm(xyz, axis=0)
        expected = r * np.stack([np.cos(elevation) * np.cos(azimuth),
                                 np.cos(elevation) * np.sin(azimuth), np.sin(elevation)])
        np.testing.assert_allclose(xyz, expected, rtol=0, atol=1e-9 * max(1.0, r.max()))

    def check_pose(self, e57, out, pose):
        scan_node = e57.root["data3D"][0]
        path = os.path.join(out, "pose.txt")
        self.assertEqual(scan_node.isDefined("pose"), pose)
        self.assertEqual(os.path.exists(path), pose)
        if not pose:
            return
        expected = np.loadtxt(path)
        rotation = scan_node["pose"]["rotation"]
        q = [rotation[c].value() for c in "wxyz"]
        self.assertAlmostEqual(sum(v * v for v in q), 1.0, delta=1e-15)
        got = np.eye(4)
        got[:3, :3] = quaternion_matrix(*q)
        got[:3, 3] = [scan_node["pose"]["translation"][c].value() for c in "xyz"]
        np.testing.assert_allclose(got, expected, rtol=0, atol=1e-12)

    def check_panorama(self, e57, out, colour):
        images = e57.root["images2D"]
        path = os.path.join(out, "panorama.png")
        self.assertEqual(images.childCount(), 1 if colour else 0)
        self.assertEqual(os.path.exists(path), colour)
        if not colour:
            return
        image = images[0]
        self.assertEqual(image["associatedData3DGuid"].value(),
                         e57.root["data3D"][0]["guid"].value())
        sphere = image["sphericalRepresentation"]
        width, height = sphere["imageWidth"].value(), sphere["imageHeight"].value()
        self.assertEqual(height, width // 2)
        pixels = decode_png(blob_bytes(sphere["pngImage"]))
        self.assertEqual(pixels.shape, (height, width, 3))
        with open(path, "rb") as f:
            np.testing.assert_array_equal(pixels, decode_png(f.read()))

    def test_a_flipped_byte_is_refused(self):
        _, out = self.import_scan("damaged", ["-l", "60", "-p", "45", "-s", "9"])
        with open(os.path.join(out, "scan.e57"), "rb") as f:
            good = f.read()
        # A byte of the points, of the panorama's blob and of the XML, one page each.
        for where in (2000, len(good) // 2, len(good) - 700):
            with self.subTest(offset=where):
                damaged = bytearray(good)
                damaged[where] ^= 0x10
                path = os.path.join(self.dir, f"damaged-{where}.e57")
                with open(path, "wb") as f:
                    f.write(damaged)
                with self.assertRaises(Exception) as caught:
                    e57 = pye57.E57(path)
                    e57.read_scan_raw(0)
                    blob_bytes(e57.root["images2D"][0]["sphericalRepresentation"]["pngImage"])
                self.assertIn("checksum", str(caught.exception).lower())

    def test_formats_asked_for_and_a_failed_write(self):
        scan = os.path.join(self.dir, "formats.zfs")
        out = os.path.join(self.dir, "formats")
        run(SCANGEN, "-q", "-l", "60", "-p", "45", "-s", "5", scan)
        # In one folder, one after the other: each import leaves only its own outputs.
        cases = [
            (["--format", "ply,e57"], 0, {"points.ply", "scan.e57"}),
            ([], 0, {"points.ply"}),
            (["--format", "e57"], 0, {"scan.e57"}),
            (["--format", "e57", "--format", "ply"], 0, {"points.ply", "scan.e57"}),
            (["--format", "xyz"], 2, {"points.ply", "scan.e57"}),
        ]
        for args, status, present in cases:
            with self.subTest(args=args):
                done = subprocess.run([KORVEL, "-q", "-o", out, *args, scan], capture_output=True)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual({f for f in ("points.ply", "scan.e57")
                                  if os.path.exists(os.path.join(out, f))}, present)
                if "scan.e57" in present:
                    self.assertEqual(pye57.E57(os.path.join(out, "scan.e57")).scan_count, 1)
        # A file size limit stops scan.e57 half-way: reported, and nothing left under its name
        # nor the temporary one.
        limited = f"ulimit -f 40; trap '' XFSZ; '{KORVEL}' -q -o '{out}' --format e57 '{scan}'"
        done = subprocess.run(["sh", "-c", limited], capture_output=True, text=True)
        self.assertEqual(done.returncode, 3, done.stderr)
        self.assertIn("scan.e57", done.stderr)
        self.assertFalse(os.path.exists(os.path.join(out, "scan.e57")))
        self.assertFalse(os.path.exists(os.path.join(out, "scan.e57.partial")))



if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
