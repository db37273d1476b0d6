"""Checkpoint files: whole-file writes and Fernet encryption of checkpoint data."""
import base64
import os
import re
import unittest

from cryptography.fernet import Fernet

from orvane.common.data_interface import files_data_interface as module
from orvane.common.data_interface.files_data_interface import (
    CHECKPOINTS_ENCRYPTION_KEY,
    FileIsNotEncryptedError,
    FilesDataInterface,
)
from orvane.common.exceptions import OrvaneError
from tests.test_utils.child_python import run_python
from tests.test_utils.temporary_files import use_private_temporary_location

UUID_NAME = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
XML = b'<?xml version="1.0"?><net name="secret-model"><layers/></net>'


class TestEncryption(unittest.TestCase):
    def test_the_built_in_key_is_a_fernet_key_and_the_default(self):
        self.assertIsInstance(CHECKPOINTS_ENCRYPTION_KEY, bytes)
        self.assertEqual(len(base64.urlsafe_b64decode(CHECKPOINTS_ENCRYPTION_KEY)), 32)
        token = FilesDataInterface.encrypt_file(XML)
        self.assertEqual(FilesDataInterface.decrypt_file(token, key=CHECKPOINTS_ENCRYPTION_KEY), XML)

    def test_tokens_interoperate_with_the_reference_implementation(self):
        for key in (CHECKPOINTS_ENCRYPTION_KEY, Fernet.generate_key()):
            for data in (XML, b"", os.urandom(1000)):
                ours = FilesDataInterface.encrypt_file(data, key)
                self.assertEqual(Fernet(key).decrypt(ours), data)
                self.assertEqual(FilesDataInterface.decrypt_file(Fernet(key).encrypt(data), key), data)
        # Fresh IVs: two tokens for the same data; str keys and tokens are taken too.
        first, second = (FilesDataInterface.encrypt_file(XML) for _ in range(2))
        self.assertNotEqual(first, second)
        self.assertEqual(FilesDataInterface.decrypt_file(second.decode(), CHECKPOINTS_ENCRYPTION_KEY.decode()), XML)

    def test_bytes_like_data_and_tokens_are_read_and_released(self):
        data = bytearray(os.urandom(70000))
        token = bytearray(FilesDataInterface.encrypt_file(data))
        self.assertEqual(Fernet(CHECKPOINTS_ENCRYPTION_KEY).decrypt(bytes(token)), data)
        self.assertEqual(FilesDataInterface.decrypt_file(memoryview(token)), data)
        self.assertEqual(FilesDataInterface.decrypt_file(token), data)
        # Neither buffer is left exported: both can still be resized.
        data.extend(b"more")
        token.clear()

    def test_token_and_key_texts_are_read_as_the_reference_implementation_reads_them(self):
        def wrapped(text):
            return b"\n".join(text[i:i + 76] for i in range(0, len(text), 76)) + b"\n"

        def changed(text, at, to=b"A"):
            return text[:at] + (to if text[at:at + 1] != to else b"B") + text[at + 1:]

        token_mutations = {
            "as made": lambda t: t, "trailing newline": lambda t: t + b"\n",
            "trailing CRLF": lambda t: t + b"\r\n", "leading space": lambda t: b" " + t,
            "tab and form feed inside": lambda t: t[:9] + b"\t" + t[9:20] + b"\f" + t[20:],
            "76-column lines": wrapped, "padding removed": lambda t: t.rstrip(b"="),
            "one pad removed": lambda t: t[:-1] if t.endswith(b"==") else t,
            "extra pad": lambda t: t + b"=", "data after padding": lambda t: t + b"=AAAA",
            "one symbol changed": lambda t: changed(t, len(t) // 2),
            "truncated": lambda t: t[:-5], "one symbol short": lambda t: t.rstrip(b"=")[:-1],
            "foreign symbol": lambda t: t[:9] + b"!" + t[9:], "NUL": lambda t: t + b"\0",
            "vertical tab": lambda t: t + b"\v", "standard alphabet": lambda t: changed(t, 20, b"+"),
            "str with newline": lambda t: t.decode() + "\n", "empty": lambda t: b"",
        }
        key = Fernet.generate_key()
        # 1, 16 and 32 bytes give tokens with two, one and no padding symbols.
        tokens = [Fernet(key).encrypt(os.urandom(size)) for size in (1, 16, 32)]
        self.assertEqual({len(t) - len(t.rstrip(b"=")) for t in tokens}, {0, 1, 2})
        for name, mutate in token_mutations.items():
            for token in tokens:
                text = mutate(token)
                with self.subTest(name, token_length=len(token)):
                    try:
                        expected = Fernet(key).decrypt(text)
                    except Exception:
                        expected = None
                    try:
                        ours = FilesDataInterface.decrypt_file(text, key)
                    except FileIsNotEncryptedError:
                        ours = None
                    self.assertEqual(ours, expected)

        token = Fernet(key).encrypt(XML)
        key_mutations = {
            "trailing newline": key + b"\n", "padding removed": key.rstrip(b"="),
            "leading space": b" " + key, "str with newline": key.decode() + "\n",
            "extra pad": key + b"=", "foreign symbol": key[:5] + b"!" + key[5:],
            "short": key[:40],
        }
        for name, text in key_mutations.items():
            with self.subTest(name):
                try:
                    Fernet(text)
                    accepted = True
                except ValueError:
                    accepted = False
                if accepted:
                    self.assertEqual(FilesDataInterface.decrypt_file(token, text), XML)
                    self.assertEqual(Fernet(key).decrypt(FilesDataInterface.encrypt_file(XML, text)), XML)
                else:
                    with self.assertRaises(Exception) as caught:
                        FilesDataInterface.decrypt_file(token, text)
                    self.assertIs(type(caught.exception), Exception)

    def test_token_age_is_not_examined(self):
        fernet = Fernet(CHECKPOINTS_ENCRYPTION_KEY)
        for stamp in (0, 4102444800):  # 1970 and 2100
            token = fernet.encrypt_at_time(XML, stamp)
            self.assertEqual(FilesDataInterface.decrypt_file(token), XML)

    def test_data_that_is_no_token_of_the_key_is_not_encrypted(self):
        token = FilesDataInterface.encrypt_file(XML)
        cases = {
            "plain xml": XML,
            "another key": Fernet(Fernet.generate_key()).encrypt(XML),
            "truncated": token[:-10],
            "random bytes": base64.urlsafe_b64encode(os.urandom(120)),
            "empty": b"",
            "not bytes": 12,
        }
        for name, data in cases.items():
            with self.subTest(name), self.assertRaises(FileIsNotEncryptedError) as caught:
                FilesDataInterface.decrypt_file(data)
            message = str(caught.exception)
            self.assertTrue(message.startswith("Failed to decrypt file "), message)
            self.assertTrue(message.endswith(", probably it not encrypted. "), message)
            self.assertNotIn("secret-model", message)
            self.assertIsNone(caught.exception.__cause__)
        self.assertFalse(issubclass(FileIsNotEncryptedError, OrvaneError))

    def test_a_bad_key_is_a_general_error_with_the_key_error_as_cause(self):
        bad_key = base64.urlsafe_b64encode(b"sixteen byte key")
        token = FilesDataInterface.encrypt_file(XML)
        for operation, data, prefix in (
            (FilesDataInterface.encrypt_file, XML, "Failed to encrypt file "),
            (FilesDataInterface.decrypt_file, token, "Failed to decrypt file "),
        ):
            with self.subTest(prefix), self.assertRaises(Exception) as caught:
                operation(data, bad_key)
            error = caught.exception
            self.assertIs(type(error), Exception)
            self.assertTrue(str(error).startswith(prefix))
            self.assertIn(", err: ", str(error))
            self.assertIsInstance(error.__cause__, ValueError)
            for secret in (b"secret-model", bad_key):
                self.assertNotIn(secret.decode(), str(error))

    def test_encrypting_text_instead_of_bytes_fails_with_a_general_error(self):
        with self.assertRaises(Exception) as caught:
            FilesDataInterface.encrypt_file("secret-model text")
        self.assertIsInstance(caught.exception.__cause__, TypeError)
        self.assertNotIn("secret-model", str(caught.exception))

    def test_the_key_setting_replaces_the_built_in_key(self):
        own_key = Fernet.generate_key()
        script = (
            "import sys\n"
            "from orvane.common.data_interface.files_data_interface import CHECKPOINTS_ENCRYPTION_KEY as k\n"
            "sys.stdout.write(k.decode())\n"
        )
        output = run_python(script, env={"ORVANE_CHECKPOINT_KEY": own_key.decode()}).stdout
        self.assertEqual(output, own_key.decode())


class TestSaveBytesToFile(unittest.TestCase):
    def setUp(self):
        self.folder = use_private_temporary_location(self)

    def test_without_a_name_a_new_uuid_file_is_made_in_the_temporary_folder(self):
        for name in (None, ""):
            first = FilesDataInterface.save_bytes_to_file(b"data", name)
            second = FilesDataInterface.save_bytes_to_file(b"")
            for path in (first, second):
                self.assertEqual(os.path.dirname(path), self.folder)
                self.assertRegex(os.path.basename(path), UUID_NAME)
            self.assertNotEqual(first, second)
            with open(first, "rb") as saved:
                self.assertEqual(saved.read(), b"data")
            self.assertEqual(os.path.getsize(second), 0)

    def test_a_named_file_is_replaced_whole(self):
        path = os.path.join(self.folder, "model.xml")
        self.assertEqual(FilesDataInterface.save_bytes_to_file(b"a long first version", path), path)
        self.assertEqual(FilesDataInterface.save_bytes_to_file(bytearray(b"short"), file_name=path), path)
        with open(path, "rb") as saved:
            self.assertEqual(saved.read(), b"short")
        self.assertEqual(os.listdir(self.folder), ["model.xml"])

    def test_failures_create_nothing_and_keep_the_old_content(self):
        with self.assertRaises(FileNotFoundError):
            FilesDataInterface.save_bytes_to_file(b"x", os.path.join(self.folder, "missing", "f"))
        path = os.path.join(self.folder, "kept")
        FilesDataInterface.save_bytes_to_file(b"kept", path)
        with self.assertRaises(TypeError):
            FilesDataInterface.save_bytes_to_file("text is not bytes", path)
        with self.assertRaises(IsADirectoryError):
            FilesDataInterface.save_bytes_to_file(b"x", self.folder)
        with open(path, "rb") as saved:
            self.assertEqual(saved.read(), b"kept")
        self.assertEqual(os.listdir(self.folder), ["kept"])

    def test_names_up_to_the_file_system_limit_are_written(self):
        for length in (238, 255):
            with self.subTest(length=length):
                path = os.path.join(self.folder, "m" * (length - 4) + ".bin")
                self.assertEqual(FilesDataInterface.save_bytes_to_file(b"long", path), path)
                FilesDataInterface.save_bytes_to_file(b"longer", path)
                with open(path, "rb") as saved:
                    self.assertEqual(saved.read(), b"longer")
                self.assertEqual(os.listdir(self.folder), [os.path.basename(path)])
                os.remove(path)

    def test_other_modes_are_the_platforms_own(self):
        path = os.path.join(self.folder, "log")
        FilesDataInterface.save_bytes_to_file(b"one", path)
        FilesDataInterface.save_bytes_to_file(b"two", path, mode="ab")
        with open(path, "rb") as saved:
            self.assertEqual(saved.read(), b"onetwo")
        with self.assertRaises(FileExistsError):
            FilesDataInterface.save_bytes_to_file(b"x", path, "xb")

    def test_the_module_defines_its_names_in_order(self):
        self.assertEqual(
            [name for name in vars(module.FilesDataInterface) if not name.startswith("__")],
            ["save_bytes_to_file", "encrypt_file", "decrypt_file", "extract_and_ensure_folder_structure",
             "_extract_zip_file", "_extract_tar_file", "move_dir_folder_contents_to_root"],
        )


if __name__ == "__main__":
    unittest.main()
