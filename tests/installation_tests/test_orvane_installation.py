"""Installs the product into fresh virtual environments under several requirement sets
and judges the exit status of venv_test_runner.sh, which does the installing (see there)."""
import shutil
import subprocess
import tempfile
import venv
from pathlib import Path
from unittest import TestCase

from orvane import GPU_PRESENT


class TestOrvaneInstallation(TestCase):
    """Each check works in an environment of its own, created in `setUp`, removed in `tearDown`."""

    @classmethod
    def setUpClass(cls) -> None:
        cls._venv_tmp_dir = tempfile.TemporaryDirectory(prefix="tmp_orvane_install_venvs_")

    @property
    def venv_dir(self) -> Path:
        """The running check's environment folder."""
        return Path(self._venv_tmp_dir.name) / (self._testMethodName + "_orvane_venv")

    def setUp(self) -> None:
        venv.create(str(self.venv_dir), with_pip=True)

    def tearDown(self) -> None:
        shutil.rmtree(self.venv_dir)

    def run_test_suite_in_venv(self, requirements: str, dont_install_orvane: bool = False,
                               reinstall_requirements: bool = False) -> None:
        """Runs the runner script on this check's environment; a non-zero status raises
        `CalledProcessError`."""
        script = Path(__file__).parent / "venv_test_runner.sh"
        command = [script, "--venv-dir", self.venv_dir, "--requirements-path", requirements]
        if GPU_PRESENT:
            command.append("--gpu-present")
        if dont_install_orvane:
            command.append("--dont-install-orvane")
        if reinstall_requirements:
            command.append("--reinstall-requirements")
        subprocess.run(command, check=True, shell=False)

    def test_install_on_empty_env(self) -> None:
        self.run_test_suite_in_venv("requirements/empty.requirements.core.txt")

    def test_install_conflicting_requirements(self) -> None:
        requirements = ("requirements/torch_numpy_1_20.with_orvane"
                        + ("_gpu" if GPU_PRESENT else "") + ".requirements.txt")
        with self.assertRaises(subprocess.CalledProcessError) as raised:
            self.run_test_suite_in_venv(requirements, dont_install_orvane=True)
        self.assertEqual(raised.exception.returncode, 3)

    def test_install_conflicting_requirements_after_orvane_is_installed(self) -> None:
        if GPU_PRESENT:
            with self.assertRaises(subprocess.CalledProcessError) as raised:
                self.run_test_suite_in_venv("requirements/torch_numpy_1_20.requirements.txt",
                                            reinstall_requirements=True)
            self.assertEqual(raised.exception.returncode, 100)
        else:
            self.run_test_suite_in_venv("requirements/torch_numpy_1_20.requirements.txt",
                                        reinstall_requirements=True)
