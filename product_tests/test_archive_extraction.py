"""Saved-model archives: extraction into fresh folders, the lift of a single
top folder, and refusal of damaged or hostile archives."""
import io
import os
import stat
import tarfile
import unittest
import zipfile

from orvane.common.data_interface.files_data_interface import FileCompressionExtension, FilesDataInterface
from orvane.common.exceptions import CorruptedSavedModelZipError, FailedToLoadCheckpointError
from tests.test_utils.temporary_files import temporary_folder, use_private_temporary_location


PREFIX = "tf2_saved_model_checkpoints_"


def write_zip(path, members):
    """members: (name, data) pairs; data None makes a folder, ("link", target) a link."""
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in members:
            if isinstance(data, tuple):
                info = zipfile.ZipInfo(name)
                info.create_system = 3
                info.external_attr = (stat.S_IFLNK | 0o777) << 16
                archive.writestr(info, data[1])
            else:
                archive.writestr(name if data is not None else name.rstrip("/") + "/", data or b"")


def write_tar(path, members, mode="w:gz"):
    with tarfile.open(path, mode) as archive:
        for name, data in members:
            info = tarfile.TarInfo(name)
            if data is None:
                info.type = tarfile.DIRTYPE
                archive.addfile(info)
            elif isinstance(data, tuple):
                info.type = tarfile.SYMTYPE
                info.linkname = data[1]
                archive.addfile(info)
            else:
                info.size = len(data)
                archive.addfile(info, io.BytesIO(data))


def tree(root):
    found = []
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            found.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(found)


class ExtractionTestCase(unittest.TestCase):
    def setUp(self):
        self.work = temporary_folder(self)
        # Extraction folders go to a temporary folder of this test alone.
        self.temporary = os.path.join(self.work, "tmp")
        os.mkdir(self.temporary)
        use_private_temporary_location(self, self.temporary)

    def path(self, name):
        return os.path.join(self.work, name)

    def extract(self, name):
        return FilesDataInterface.extract_and_ensure_folder_structure(source_path=self.path(name))


class TestExtraction(ExtractionTestCase):
    SAVED_MODEL = [("model/saved_model.pb", b"graph"), ("model/variables/variables.index", b"i")]

    def test_a_single_top_folder_is_lifted_for_zip_and_tar_gz(self):
        write_zip(self.path("m.zip"), self.SAVED_MODEL)
        write_tar(self.path("m.tar.gz"), self.SAVED_MODEL)
        for name in ("m.zip", "m.tar.gz"):
            folder = self.extract(name)
            self.assertEqual(os.path.dirname(folder), self.temporary)
            self.assertTrue(os.path.basename(folder).startswith(PREFIX))
            self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
            self.assertEqual(tree(folder), ["saved_model.pb", "variables", "variables/variables.index"])
            with open(os.path.join(folder, "saved_model.pb"), "rb") as graph:
                self.assertEqual(graph.read(), b"graph")

    def test_the_folder_rule_applies_only_to_one_lone_folder(self):
        cases = {
            "root members": ([("saved_model.pb", b"g"), ("variables/v", b"v")], ["saved_model.pb", "variables", "variables/v"]),
            "hidden neighbour": ([("model/a", b"a"), (".hidden", b"h")], [".hidden", "model", "model/a"]),
            "single file": ([("saved_model.pb", b"g")], ["saved_model.pb"]),
            "folder in folder": ([("outer/inner/a", b"a")], ["inner", "inner/a"]),
        }
        for name, (members, expected) in cases.items():
            with self.subTest(name):
                write_zip(self.path("case.zip"), members)
                self.assertEqual(tree(self.extract("case.zip")), expected)

    def test_only_an_empty_top_folder_takes_the_extraction_folder_with_it(self):
        write_zip(self.path("empty_top.zip"), [("model/", None)])
        self.assertFalse(os.path.exists(self.extract("empty_top.zip")))
        write_zip(self.path("empty.zip"), [])
        self.assertEqual(tree(self.extract("empty.zip")), [])

    def test_other_suffixes_give_a_new_empty_folder_without_opening_the_source(self):
        first, second = self.extract("missing.tgz"), self.extract("missing.TAR.GZ")
        self.assertNotEqual(first, second)
        self.assertEqual((os.listdir(first), os.listdir(second)), ([], []))
        self.assertEqual([member.value for member in FileCompressionExtension], [".zip", ".tar.gz"])

    def test_the_content_decides_the_compression_of_a_tar(self):
        write_tar(self.path("plain.tar.gz"), [("saved_model.pb", b"g")], mode="w")
        self.assertEqual(tree(self.extract("plain.tar.gz")), ["saved_model.pb"])

    def test_two_calls_on_one_archive_give_two_folders(self):
        write_tar(self.path("m.tar.gz"), self.SAVED_MODEL)
        first, second = self.extract("m.tar.gz"), self.extract("m.tar.gz")
        self.assertNotEqual(first, second)
        self.assertEqual(tree(first), tree(second))


class TestRefusedArchives(ExtractionTestCase):
    def assert_refused(self, name, kind):
        with self.assertRaises(CorruptedSavedModelZipError) as caught:
            self.extract(name)
        message = str(caught.exception)
        self.assertTrue(message.startswith(f"Failed to extract file from {kind} {self.path(name)}, err: "), message)
        self.assertIsNotNone(caught.exception.__cause__)
        self.assertEqual(os.listdir(self.temporary), [], "a failed extraction leaves no folder")
        return caught.exception

    def test_hostile_members_write_nothing_outside_and_are_refused(self):
        hostile = {
            "parent": [("model/ok", b"1"), ("../evil", b"x")],
            "absolute": [("model/ok", b"1"), (os.path.join(self.work, "evil"), b"x")],
            "escaping link": [("model/ok", b"1"), ("model/link", ("link", "../../evil"))],
            "absolute link": [("link", ("link", self.work))],
            # Inside the single top folder these stay inside; lifted one
            # level up they would point into the temporary folder.
            "link to the top folder's parent": [("m/", None), ("m/up", ("link", ".."))],
            "link to a sibling of the top folder": [("b/", None), ("b/d", ("link", "../a"))],
        }
        for name, members in hostile.items():
            for writer, suffix, kind in ((write_zip, ".zip", "zip"), (write_tar, ".tar.gz", "tar")):
                with self.subTest(name, kind=kind):
                    writer(self.path("hostile" + suffix), members)
                    self.assertIsInstance(self.assert_refused("hostile" + suffix, kind).__cause__, ValueError)
                    self.assertFalse(os.path.lexists(self.path("evil")))
                    self.assertFalse(os.path.lexists(os.path.join(self.work, "..", "evil")))

    def test_accepted_links_resolve_inside_the_returned_folder(self):
        members = [("m/", None), ("m/f", b"1"), ("m/d/", None), ("m/d/up", ("link", "..")),
                   ("m/d/f", ("link", "../f"))]
        for writer, suffix in ((write_zip, ".zip"), (write_tar, ".tar.gz")):
            with self.subTest(suffix):
                writer(self.path("links" + suffix), members)
                folder = os.path.realpath(self.extract("links" + suffix))
                self.assertEqual(tree(folder), ["d", "d/f", "d/up", "f"])
                for link in ("d/up", "d/f"):
                    resolved = os.path.realpath(os.path.join(folder, link))
                    self.assertEqual(os.path.commonpath([folder, resolved]), folder)

    def test_a_path_with_a_nul_byte_opens_nothing(self):
        # The part before the NUL names a real archive, which must not be read.
        for writer, suffix, kind in ((write_zip, ".zip", "zip"), (write_tar, ".tar.gz", "tar")):
            with self.subTest(kind):
                writer(self.path("a" + suffix), [("m/saved_model.pb", b"graph")])
                name = "a" + suffix + "\x00" + suffix
                error = self.assert_refused(name, kind)
                self.assertIsInstance(error.__cause__, ValueError)
                self.assertTrue(str(error).endswith(", err: embedded null byte"), str(error))

    def test_device_files_are_refused(self):
        with tarfile.open(self.path("device.tar.gz"), "w:gz") as archive:
            info = tarfile.TarInfo("null")
            info.type = tarfile.CHRTYPE
            archive.addfile(info)
        self.assert_refused("device.tar.gz", "tar")

    def test_missing_damaged_and_mislabelled_archives_are_refused(self):
        error = self.assert_refused("missing.zip", "zip")
        self.assertIsInstance(error.__cause__, FileNotFoundError)
        self.assertIsInstance(error, FailedToLoadCheckpointError)

        write_tar(self.path("is_a_tar.zip"), [("a", b"a")])
        self.assert_refused("is_a_tar.zip", "zip")
        with open(self.path("random.tar.gz"), "wb") as junk:
            junk.write(os.urandom(4096))
        self.assert_refused("random.tar.gz", "tar")

        write_tar(self.path("cut.tar.gz"), [("first", os.urandom(200000)), ("second", os.urandom(200000))])
        with open(self.path("cut.tar.gz"), "r+b") as archive:
            archive.truncate(os.path.getsize(self.path("cut.tar.gz")) // 2)
        self.assert_refused("cut.tar.gz", "tar")

    def test_the_extractors_undo_their_own_writes_in_a_given_folder(self):
        destination = self.path("given")
        os.mkdir(destination)
        with open(os.path.join(destination, "mine"), "wb") as own:
            own.write(b"caller's file")
        write_zip(self.path("hostile.zip"), [("a/b", b"1"), ("c", b"2"), ("../evil", b"x")])
        with self.assertRaises(CorruptedSavedModelZipError):
            FilesDataInterface._extract_zip_file(source_path=self.path("hostile.zip"), destination_path=destination)
        self.assertEqual(os.listdir(destination), ["mine"])


class TestLift(ExtractionTestCase):
    def test_entries_move_up_and_errors_are_the_platforms(self):
        root = self.path("root")
        os.makedirs(os.path.join(root, "inner", "sub"))
        FilesDataInterface.move_dir_folder_contents_to_root(directory=root)
        self.assertEqual(tree(root), ["sub"])

        clash = self.path("clash")
        os.makedirs(os.path.join(clash, "same", "same", "x"))
        with self.assertRaises(OSError):
            FilesDataInterface.move_dir_folder_contents_to_root(directory=clash)
        os.mkdir(self.path("holds_file"))
        with open(os.path.join(self.path("holds_file"), "f"), "wb"):
            pass
        with self.assertRaises(NotADirectoryError):
            FilesDataInterface.move_dir_folder_contents_to_root(self.path("holds_file"))


if __name__ == "__main__":
    unittest.main()
