"""The Python binding against the built library: digests, batches, threads
and the mapping of statuses to exceptions."""

import unittest

import velpow

FORK4 = bytes.fromhex("0000830e")
FORK4_DIGEST = "b664be289ae4570502864f786fdc7049fa81c5555686d60c8fe25f3d789ff6eb"
LEGACY4_DIGEST = "f8b3bee9162c182036d1b45df61dfd2b3a9c78b7bf9a2f6a07739c12cedcfa74"


def header(height, nonce=0, length=148):
    data = bytearray(length)
    data[0:4] = height.to_bytes(4, "big")
    if length >= 116:
        data[112:116] = nonce.to_bytes(4, "big")
    return bytes(data)


class Digests(unittest.TestCase):
    def test_known_digests(self):
        self.assertEqual(velpow.hash(FORK4).hex(), FORK4_DIGEST)
        self.assertEqual(velpow.hash(bytes(4)).hex(), LEGACY4_DIGEST)
        self.assertEqual(velpow.hash(bytearray(FORK4)).hex(), FORK4_DIGEST)
        self.assertEqual(velpow.hash(header(0x830E, 1)).hex(),
                         "8464a86b0da746e7c5eac65e402dbecaed0ea7b35d2acc78f0c84433f5ed10d5")

    def test_batches_equal_single_hashes(self):
        headers = [header(33550 + n, nonce=n, length=100 + n) for n in range(7)]
        headers.insert(2, header(33549))
        expected = [velpow.hash(h) for h in headers]
        for flags in (0, velpow.ONE_LANE, velpow.PREFETCH_NONE | velpow.BMI2):
            with velpow.Context(flags) as ctx:
                self.assertEqual(ctx.hash_many(headers), expected, flags)
                self.assertEqual(ctx.hash_many([]), [])
        for threads in (None, 1, 2, 3):
            self.assertEqual(velpow.hash_many(headers, threads=threads), expected, threads)
        self.assertEqual(velpow.hash_many([]), [])

    def test_kernel_and_version(self):
        with velpow.Context() as ctx:
            self.assertEqual(ctx.kernel, "t0_plain")
        with velpow.Context(velpow.PREFETCH_NTA) as ctx:
            self.assertEqual(ctx.kernel, "nta_plain")
        self.assertRegex(velpow.__version__, r"^\d+\.\d+\.\d+$")
        self.assertEqual(velpow.DIGEST_BYTES, 32)

    def test_below_target(self):
        low, high = bytes(31) + b"\x01", bytes(31) + b"\x02"
        self.assertTrue(velpow.below_target(low, high))
        self.assertFalse(velpow.below_target(high, low))
        self.assertFalse(velpow.below_target(low, low))


class Errors(unittest.TestCase):
    def test_bad_input_is_an_input_error_with_the_librarys_text(self):
        with self.assertRaises(velpow.InputError) as caught:
            velpow.hash(b"\x00\x00\x83")
        self.assertIsInstance(caught.exception, ValueError)
        self.assertIsInstance(caught.exception, velpow.Error)
        self.assertIn("header too short for height: 3 bytes", str(caught.exception))
        with self.assertRaises(velpow.InputError) as caught:
            velpow.Context(0x20)
        self.assertIn("unknown flag", str(caught.exception))
        for threads in (1, 2):
            with self.assertRaises(velpow.InputError) as caught:
                velpow.hash_many([FORK4, FORK4, FORK4, b"", FORK4, b"x"], threads=threads)
            self.assertEqual(caught.exception.index, 3)
            self.assertIn("header 3: header too short for height: 0 bytes", str(caught.exception))
        with self.assertRaises(TypeError):
            velpow.hash("0000830e")

    def test_closed_context(self):
        ctx = velpow.Context()
        ctx.close()
        ctx.close()
        with self.assertRaises(velpow.Error):
            ctx.hash(FORK4)


if __name__ == "__main__":
    unittest.main()
