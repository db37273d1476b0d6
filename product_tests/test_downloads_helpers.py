"""Temporary test-file downloads against servers on 127.0.0.1."""
import os
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.error import HTTPError

from tests.test_utils.downloads_helpers import (download_temporary_test_file,
                                                download_to_fixed_path)
from tests.test_utils.model_source import ModelSourceServer
from tests.test_utils.temporary_files import remove_path, remove_when_done, temporary_folder

UUID_TEXT = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
BODY = b"model bytes " * 1000


class CutShortHandler(BaseHTTPRequestHandler):
    """Announces more bytes than it sends."""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(BODY) * 2))
        self.end_headers()
        self.wfile.write(BODY)

    def log_message(self, *args):
        pass


class DownloadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = temporary_folder(cls)
        with open(os.path.join(cls.root, "model.bin"), "wb") as stream:
            stream.write(BODY)
        cls.source = ModelSourceServer(cls.root).start()
        cls.cut_short = ThreadingHTTPServer(("127.0.0.1", 0), CutShortHandler)
        threading.Thread(target=cls.cut_short.serve_forever, daemon=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.source.stop()
        cls.cut_short.shutdown()
        cls.cut_short.server_close()

    def test_each_call_writes_a_new_complete_file(self):
        url = self.source.address + "/model.bin"
        for prefix, pattern in [("", "/tmp/" + UUID_TEXT), ("test-detection-",
                                                           "/tmp/test-detection-" + UUID_TEXT)]:
            with self.subTest(prefix=prefix):
                first = download_temporary_test_file(url, prefix)
                remove_when_done(self, first)
                second = download_temporary_test_file(file_url=url, temp_file_prefix=prefix)
                remove_when_done(self, second)
                self.assertNotEqual(first, second)
                for path in (first, second):
                    self.assertRegex(path, "^" + pattern + "$")
                    with open(path, "rb") as stream:
                        self.assertEqual(stream.read(), BODY)

    def _leftovers(self, prefix):
        return [name for name in os.listdir("/tmp") if prefix in name]

    def _own_prefix(self, kind):
        """A prefix of this check alone; what a failing check leaves under it goes too."""
        prefix = kind + os.urandom(4).hex() + "-"
        self.addCleanup(lambda: [remove_path(os.path.join("/tmp", name))
                                 for name in self._leftovers(prefix)])
        return prefix

    def test_cut_short_response(self):
        prefix = self._own_prefix("cut-short-")
        with self.assertRaises(Exception) as raised:
            download_temporary_test_file(f"http://127.0.0.1:{self.cut_short.server_port}/x",
                                         prefix)
        self.assertIs(type(raised.exception), Exception)
        self.assertTrue(str(raised.exception).startswith(
            "File download did not finish correctly "))
        self.assertIn("retrieval incomplete", str(raised.exception))
        self.assertEqual(self._leftovers(prefix), [])

    def test_error_status_is_the_retrievals_own_error(self):
        prefix = self._own_prefix("missing-")
        with self.assertRaises(HTTPError) as raised:
            download_temporary_test_file(self.source.address + "/no-such-model.onnx", prefix)
        self.assertEqual(raised.exception.code, 404)
        self.assertEqual(self._leftovers(prefix), [])

    def test_fixed_path_is_reused_only_when_safe(self):
        folder = temporary_folder(self)
        path = os.path.join(folder, "model.onnx")
        url = self.source.address + "/model.bin"
        self.assertEqual(download_to_fixed_path(url, path), path)
        with open(path, "wb") as stream:
            stream.write(b"kept")
        download_to_fixed_path(url, path)
        with open(path, "rb") as stream:
            self.assertEqual(stream.read(), b"kept")
        link = os.path.join(folder, "link.onnx")
        os.symlink(path, link)
        with self.assertRaises(FileExistsError):
            download_to_fixed_path(url, link)


if __name__ == "__main__":
    unittest.main()
