"""Named loggers: the configuration map, console and file lines, the log
folder and its failures. Each case runs in a child process with its own home,
since the logging configuration is process-wide."""
import json
import os
import re
import textwrap
import unittest

from tests.test_utils.child_python import run_python
from tests.test_utils.temporary_files import temporary_folder

FILE_LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] - (\S+) - (\w+) - (.*)$")
FOLDER_WARNING = ("[WARNING] - ardel_logs folder was not found and couldn't be created from the "
                  "code - All of the Log output will be sent to console!")


def file_lines(home: str, name: str):
    with open(os.path.join(home, "ardel_logs", name + ".log"), encoding="utf8") as log:
        return [FILE_LINE.match(line).groups() for line in log.read().splitlines()]


class TestLoggerManager(unittest.TestCase):
    def setUp(self):
        self.home = temporary_folder(self, prefix="orvane_home_")

    def run_child(self, code: str, **kwargs):
        return run_python("from orvane.common.logger_factory import *\n"
                          "from orvane.common.logger_factory import LoggerManager as M\n"
                          "import json, logging\n" + textwrap.dedent(code), home=self.home, **kwargs)

    def test_new_logger_entries_console_and_file_lines(self):
        out = self.run_child("""
            print(M._logger_exists('t1'))
            log = get_logger('t1')
            print(log is logging.getLogger('t1'), M._logger_exists('t1'))
            log.info('hi'); log.debug('hidden')
            dbg = get_logger('dbg', logging.DEBUG)
            dbg.debug('to file only'); dbg.warning('both')
            print(DEFAULT_LOGGING_CONFIGURATION is M._config_dict)
            print(json.dumps(M._config_dict))
        """).stdout.splitlines()
        self.assertEqual(out[:3], ["False", "True True", "<string> -INFO- hi"])
        self.assertEqual(out[3:6], ["<string> -WARNING- both", "True", out[5]])
        config = json.loads(out[5])
        log_dir = os.path.join(self.home, "ardel_logs")
        self.assertEqual(config["handlers"]["t1_file_handler"], {
            "class": "logging.handlers.RotatingFileHandler", "level": 20,
            "formatter": "fileFormatter", "filename": os.path.join(log_dir, "t1.log"),
            "maxBytes": 10485760, "backupCount": 20, "encoding": "utf8"})
        self.assertEqual(list(config["handlers"]["t1_file_handler"]),
                         ["class", "level", "formatter", "filename", "maxBytes", "backupCount",
                          "encoding"])
        self.assertEqual(config["loggers"]["t1"],
                         {"level": 20, "handlers": ["console", "t1_file_handler"],
                          "propagate": False})
        # Importing the package configured its own logger before the snippet ran.
        self.assertEqual(config["root"], {"level": "WARNING", "handlers": [
            "console", "Orvane_file_handler", "t1_file_handler", "dbg_file_handler"]})
        self.assertEqual(list(config), ["version", "disable_existing_loggers", "formatters",
                                        "handlers", "loggers", "root"])
        self.assertEqual(file_lines(self.home, "t1"), [("t1", "INFO", "hi")])
        self.assertEqual(file_lines(self.home, "dbg"),
                         [("dbg", "DEBUG", "to file only"), ("dbg", "WARNING", "both")])

    def test_updates_change_only_what_is_given(self):
        out = self.run_child("""
            get_logger('u', max_bytes=5000)
            def show():
                c = M._config_dict
                print(c['loggers']['u']['level'], c['handlers']['u_file_handler']['level'],
                      c['handlers']['u_file_handler']['maxBytes'], c['root']['handlers'])
            get_logger('u', 'DEBUG'); show()
            get_logger(logger_name='u'); show()
            get_logger('u', 0, 0); show()
            log = get_logger('u', log_level=30, max_bytes=700); show()
            print(log.level)
            get_logger('z', 0, 0); print(M._config_dict['loggers']['z']['level'],
                                          M._config_dict['handlers']['z_file_handler']['maxBytes'])
        """).stdout.splitlines()
        handlers = "['console', 'Orvane_file_handler', 'u_file_handler']"
        self.assertEqual(out, [f"DEBUG DEBUG 5000 {handlers}", f"DEBUG DEBUG 5000 {handlers}",
                               f"DEBUG DEBUG 5000 {handlers}", f"30 30 700 {handlers}", "30",
                               "20 10485760"])

    def test_applying_leaves_the_map_unaltered_and_files_rotate(self):
        out = self.run_child("""
            import copy
            log = get_logger('r', max_bytes=200)
            before = copy.deepcopy(M._config_dict)
            get_logger('r')
            print(before == M._config_dict)
            for i in range(20):
                log.info('line %02d of the rotating log', i)
        """).stdout.splitlines()
        self.assertEqual(out[0], "True")
        files = sorted(os.listdir(os.path.join(self.home, "ardel_logs")))
        self.assertIn("r.log.1", files)
        for name in files:
            self.assertLessEqual(os.path.getsize(os.path.join(self.home, "ardel_logs", name)), 200)

    def test_verbosity_names_are_a_snapshot(self):
        out = self.run_child("""
            logging.addLevelName(25, 'NOTICE')
            print(sorted(VALID_LOGGING_VERBOSITY_INPUTS))
        """).stdout.strip()
        self.assertEqual(out, str(sorted(["CRITICAL", "FATAL", "ERROR", "WARN", "WARNING", "INFO",
                                          "DEBUG", "NOTSET"])))

    def test_loggers_outside_the_map_reach_console_and_files_through_root(self):
        out = self.run_child("""
            get_logger('quiet', 'ERROR'); get_logger('loud', 'DEBUG')
            logging.getLogger('outside').warning('from outside')
        """).stdout.splitlines()
        self.assertEqual(out, ["<string> -WARNING- from outside"])
        self.assertEqual(file_lines(self.home, "loud"), [("outside", "WARNING", "from outside")])
        self.assertEqual(file_lines(self.home, "quiet"), [])

    def test_ilogger_names_the_logger_after_the_module_of_the_class(self):
        out = self.run_child("""
            class A(ILogger): pass
            class B(ILogger): pass
            a, b = A(), B(logger_name='')
            print(a._logger.name, a._logger is b._logger, a._logger.level)
            c = ILogger('custom', logging.DEBUG)
            print(c._logger.name, c._logger.level)
            c2 = ILogger('custom', None)
            print(c2._logger.level)
            class Named(ILogger):
                __module__ = 'pkg.inferencer'
            print(Named()._logger.name, Named(verbosity=None)._logger.level)
        """).stdout.splitlines()
        self.assertEqual(out, ["__main__ True 20", "custom 10", "10", "pkg.inferencer 20"])
        self.assertTrue(os.path.exists(os.path.join(self.home, "ardel_logs", "__main__.log")))

    def test_log_folder_that_cannot_be_made_falls_back_to_console(self):
        unreachable = os.path.join(self.home, "missing", "home")
        out = self.run_child(f"""
            import os
            log = get_logger('c', max_bytes=999)
            log.info('console only')
            print(sorted(M._config_dict['handlers']), M._config_dict['root']['handlers'])
            os.makedirs({unreachable!r})
            log = get_logger('c')
            print(M._config_dict['handlers']['c_file_handler']['maxBytes'])
            log.info('in file')
        """, env={"HOME": unreachable}).stdout.splitlines()
        # Once for the package logger made on import, once for 'c'.
        for line in out[:2]:
            self.assertTrue(line.startswith(FOLDER_WARNING + "[Errno 2] No such file or directory"))
        self.assertEqual(out[2:], ["<string> -INFO- console only", "['console'] ['console']",
                                   "10485760", "<string> -INFO- in file"])
        self.assertEqual(file_lines(unreachable, "c"), [("c", "INFO", "in file")])

    def test_folder_lost_later_drops_the_stale_file_handler(self):
        out = self.run_child("""
            import os, shutil
            home = os.path.expanduser('~')
            log = get_logger('s')
            shutil.rmtree(home)
            log = get_logger('s', 'DEBUG')
            print(sorted(M._config_dict['handlers']), M._config_dict['root']['handlers'])
            log.debug('still logging'); log.info('on the console')
            # The package logger's file vanished with the folder: neither a new
            # logger nor the package logger is refused because of it.
            get_logger('later').info('later works')
            logging.getLogger('Orvane').info('package logger still logs')
            os.makedirs(home)
            get_logger('s')
        """).stdout.splitlines()
        self.assertTrue(out[0].startswith(FOLDER_WARNING))
        self.assertEqual(out[1], "['Orvane_file_handler', 'console'] "
                                 "['console', 'Orvane_file_handler']")
        self.assertTrue(out[3].startswith(FOLDER_WARNING))
        self.assertEqual([out[2]] + out[4:], [
            "<string> -INFO- on the console", "<string> -INFO- later works",
            "<string> -INFO- package logger still logs"])
        # Once the folder is back, the loggers that kept their entries write again.
        self.assertEqual(sorted(os.listdir(os.path.join(self.home, "ardel_logs"))),
                         ["Orvane.log", "s.log"])

    def test_removed_folder_is_made_again_with_every_file(self):
        self.run_child("""
            import os, shutil
            get_logger('a'); get_logger('b')
            shutil.rmtree(os.path.join(os.path.expanduser('~'), 'ardel_logs'))
            get_logger('b').info('after')
        """)
        self.assertEqual(sorted(os.listdir(os.path.join(self.home, "ardel_logs"))),
                         ["Orvane.log", "a.log", "b.log"])
        self.assertEqual(file_lines(self.home, "b"), [("b", "INFO", "after")])

    def test_refused_configuration_does_not_poison_later_loggers(self):
        out = self.run_child("""
            import copy
            good = get_logger('good')
            before = copy.deepcopy(M._config_dict)
            try:
                get_logger('bad', 'LOUD')
            except ValueError as error:
                print('refused', 'LOUD' in str(error.__cause__ or error))
            print(M._config_dict == before, M._logger_exists('bad'))
            try:
                get_logger('good', 'LOUD')
            except ValueError:
                print('refused update')
            print(M._config_dict == before)
            get_logger('later').info('later works')
            good.info('good still writes')
        """).stdout.splitlines()
        self.assertEqual(out, ["refused True", "True False", "refused update", "True",
                               "<string> -INFO- later works", "<string> -INFO- good still writes"])
        self.assertEqual(file_lines(self.home, "good"), [("good", "INFO", "good still writes")])

    def test_log_path_that_is_a_file_raises_and_is_not_kept(self):
        log_path = os.path.join(self.home, "ardel_logs")
        with open(log_path, "w"):
            pass
        # The package logger cannot be made either, so the import itself fails.
        refused = run_python("import orvane", home=self.home, check=False)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("ValueError: Unable to configure handler 'Orvane_file_handler'",
                      refused.stderr)
        os.remove(log_path)
        out = self.run_child("""
            import os, shutil
            shutil.rmtree(os.path.join(os.path.expanduser('~'), 'ardel_logs'))
            open(os.path.join(os.path.expanduser('~'), 'ardel_logs'), 'w').close()
            for name in ('x', 'y'):
                try:
                    get_logger(name)
                except ValueError:
                    print('refused', name, M._logger_exists(name))
            print(M._get_existing_log_dir_path() == os.path.join(os.path.expanduser('~'),
                                                                 'ardel_logs'))
            logging.getLogger('Orvane').info('package logger still logs')
        """).stdout.splitlines()
        self.assertEqual(out, ["refused x False", "refused y False", "True",
                               "<string> -INFO- package logger still logs"])


if __name__ == "__main__":
    unittest.main()
