// Named loggers of the platform's logging library. One process-wide
// dictionary configuration describes every logger made so far (console plus a
// rotating file under ~/ardel_logs each); creating or updating a logger writes
// its entries and applies the whole map again.
#include "binding/class_builder.hpp"
#include "binding/module_registry.hpp"
#include "binding/python_calls.hpp"
#include "binding/python_module.hpp"

#include <vector>

namespace orvane::common {

namespace py = pybind11;
using orvane::binding::builtin;
using orvane::binding::ClassBuilder;
using orvane::binding::import_attr;

namespace {

constexpr const char* kModule = "orvane.common.logger_factory";
orvane::binding::PythonModule this_module{kModule};
constexpr const char* kLogFolderName = "ardel_logs";
constexpr const char* kLogFolderWarning =
    "[WARNING] - ardel_logs folder was not found and couldn't be created from the code - All of "
    "the Log output will be sent to console!";
constexpr long kDefaultMaxBytes = 10 * 1048576L;
constexpr long kDefaultBackupLogCount = 20;

py::dict formatter(const char* format) {
  py::dict entry;
  entry["format"] = format;
  entry["datefmt"] = "[%Y-%m-%d %H:%M:%S]";
  return entry;
}

py::dict default_logging_configuration() {
  py::dict formatters;
  formatters["fileFormatter"] = formatter("%(asctime)s - %(name)s - %(levelname)s - %(message)s");
  formatters["consoleFormatter"] = formatter("%(module)s -%(levelname)s- %(message)s");

  py::dict console;
  console["class"] = "logging.StreamHandler";
  console["level"] = "INFO";
  console["formatter"] = "consoleFormatter";
  console["stream"] = "ext://sys.stdout";
  py::dict handlers;
  handlers["console"] = console;

  py::dict root;
  root["level"] = "WARNING";
  root["handlers"] = py::list(py::make_tuple("console"));

  py::dict config;
  config["version"] = 1;
  config["disable_existing_loggers"] = false;
  config["formatters"] = formatters;
  config["handlers"] = handlers;
  config["loggers"] = py::dict();
  config["root"] = root;
  return config;
}

// Takes out of `applied` every file handler, other than the one of the logger
// being updated, whose folder is gone (removed, or replaced by a plain file):
// opening its file would fail and, with it, the whole application, so one
// vanished folder would refuse every later logger. Those loggers keep the
// console; their stored entries stay, so their files come back with the
// first application after the folder is there again.
void leave_out_unreachable_file_handlers(const py::dict& applied,
                                         const py::object& updated_handler_name) {
  py::object is_dir = import_attr("os.path", "isdir");
  py::object dir_name = import_attr("os.path", "dirname");
  py::dict handlers = applied["handlers"];
  py::list unreachable;
  for (auto item : handlers) {
    py::object name = py::reinterpret_borrow<py::object>(item.first);
    py::dict entry = py::reinterpret_borrow<py::dict>(item.second);
    if (name.equal(updated_handler_name) || !entry.contains("filename")) continue;
    if (!is_dir(dir_name(entry["filename"])).cast<bool>()) unreachable.append(name);
  }
  if (unreachable.empty()) return;

  std::vector<py::list> handler_lists{applied["root"]["handlers"]};
  for (auto item : py::dict(applied["loggers"])) {
    py::dict logger_entry = py::reinterpret_borrow<py::dict>(item.second);
    handler_lists.emplace_back(logger_entry["handlers"]);
  }
  for (py::handle name : unreachable) {
    handlers.attr("pop")(name);
    for (py::list& list : handler_lists) {
      while (list.contains(name)) list.attr("remove")(name);
    }
  }
}

py::object apply_configuration(const py::dict& config, const py::object& updated_handler_name) {
  // The stored map must come out of the application unaltered: the logging
  // library gets a deep copy of it.
  py::dict applied = import_attr("copy", "deepcopy")(config);
  leave_out_unreachable_file_handlers(applied, updated_handler_name);
  return import_attr("logging.config", "dictConfig")(applied);
}

// The map entries that one update of `logger_name` may touch, so that a failed
// application can be undone and leaves the configuration as it was.
class EntrySnapshot {
 public:
  EntrySnapshot(const py::dict& config, const py::object& logger_name,
                const py::object& handler_name)
      : config_(config), logger_name_(logger_name), handler_name_(handler_name) {
    py::dict loggers = config_["loggers"];
    py::dict handlers = config_["handlers"];
    logger_entry_ = loggers.attr("get")(logger_name_);
    handler_entry_ = handlers.attr("get")(handler_name_);
    root_handlers_ = config_["root"]["handlers"].attr("copy")();
  }

  void restore() const {
    restore_entry(config_["loggers"], logger_name_, logger_entry_);
    restore_entry(config_["handlers"], handler_name_, handler_entry_);
    py::list current = config_["root"]["handlers"];
    current.attr("clear")();
    current.attr("extend")(root_handlers_);
  }

 private:
  static void restore_entry(py::handle map, const py::object& key, const py::object& previous) {
    if (previous.is_none()) {
      map.attr("pop")(key, py::none());
    } else {
      map[key] = previous;
    }
  }

  py::dict config_;
  py::object logger_name_, handler_name_;
  py::object logger_entry_, handler_entry_;
  py::list root_handlers_;
};

py::object get_and_update_logger(py::object cls, py::object logger_name, py::object log_level,
                                 py::object max_bytes) {
  py::object level, size;
  if (cls.attr("_logger_exists")(logger_name).cast<bool>()) {
    py::dict config = cls.attr("_config_dict");
    level = py::bool_(log_level) ? log_level : config["loggers"][logger_name]["level"];
    if (py::bool_(max_bytes)) {
      size = max_bytes;
    } else {
      py::object handler_name = cls.attr("_handler_name_from_logger_name")(logger_name);
      py::dict handlers = config["handlers"];
      // A logger configured while its log folder was unavailable has no file
      // handler entry to read its size from.
      size = handlers.contains(handler_name) ? py::object(handlers[handler_name]["maxBytes"])
                                             : py::object(cls.attr("DEFAULT_MAX_BYTES"));
    }
  } else {
    level = py::bool_(log_level) ? log_level : py::object(cls.attr("DEFAULT_LOGGING_LEVEL"));
    size = py::bool_(max_bytes) ? max_bytes : py::object(cls.attr("DEFAULT_MAX_BYTES"));
  }
  cls.attr("_update_logging_configs")(logger_name, level, size);
  return import_attr("logging", "getLogger")(logger_name);
}

void update_logging_configs(py::object cls, py::object logger_name, py::object log_level,
                            py::object max_bytes) {
  py::object log_dir = cls.attr("_get_existing_log_dir_path")();
  py::dict config = cls.attr("_config_dict");
  py::dict loggers = config["loggers"];
  py::dict handlers = config["handlers"];
  py::list root_handlers = config["root"]["handlers"];
  py::object handler_name = cls.attr("_handler_name_from_logger_name")(logger_name);
  const EntrySnapshot snapshot(config, logger_name, handler_name);

  py::dict logger_entry;
  logger_entry["level"] = log_level;
  if (log_dir.is_none()) {
    logger_entry["handlers"] = py::list(py::make_tuple("console"));
    logger_entry["propagate"] = false;
    loggers[logger_name] = logger_entry;
    // A file handler left from an update when the folder was available would
    // point into a folder that cannot be made now, and applying it would fail.
    handlers.attr("pop")(handler_name, py::none());
    if (root_handlers.contains(handler_name)) root_handlers.attr("remove")(handler_name);
  } else {
    py::dict file_handler;
    file_handler["class"] = "logging.handlers.RotatingFileHandler";
    file_handler["level"] = log_level;
    file_handler["formatter"] = "fileFormatter";
    file_handler["filename"] =
        import_attr("os.path", "join")(log_dir, py::str(logger_name) + py::str(".log"));
    file_handler["maxBytes"] = max_bytes;
    file_handler["backupCount"] = cls.attr("DEFAULT_BACKUP_LOG_COUNT");
    file_handler["encoding"] = "utf8";
    logger_entry["handlers"] = py::list(py::make_tuple("console", handler_name));
    logger_entry["propagate"] = false;
    handlers[handler_name] = file_handler;
    loggers[logger_name] = logger_entry;
    if (!root_handlers.contains(handler_name)) root_handlers.append(handler_name);
  }

  try {
    apply_configuration(config, handler_name);
  } catch (py::error_already_set& error) {
    // Entries that the logging library refused would make every later
    // application fail as well: take them back out and bring the loggers that
    // were working before back to their configuration.
    snapshot.restore();
    try {
      apply_configuration(config, handler_name);
    } catch (py::error_already_set&) {
    }
    throw;
  }
}

py::object existing_log_dir_path() {
  py::object home = import_attr("os.path", "expanduser")("~");
  py::object path = import_attr("os.path", "join")(home, kLogFolderName);
  if (import_attr("os.path", "exists")(path).cast<bool>()) return path;
  try {
    import_attr("os", "mkdir")(path);
    return path;
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    builtin("print")(py::str(kLogFolderWarning) + py::str(error.value()));
    return py::none();
  }
}

py::object build_logger_manager(const py::dict& config) {
  return ClassBuilder(kModule, "LoggerManager")
      .attr("_config_dict", config)
      .attr("DEFAULT_LOGGING_LEVEL", import_attr("logging", "INFO"))
      .attr("DEFAULT_MAX_BYTES", py::int_(kDefaultMaxBytes))
      .attr("DEFAULT_BACKUP_LOG_COUNT", py::int_(kDefaultBackupLogCount))
      .class_method("get_and_update_logger", &get_and_update_logger, py::arg("logger_name"),
                    py::arg("log_level") = py::none(), py::arg("max_bytes") = py::none(),
                    py::doc("The named logger, configured with its rotating log file and "
                            "level."))
      .class_method("_update_logging_configs", &update_logging_configs, py::arg("logger_name"),
                    py::arg("log_level"), py::arg("max_bytes"))
      .class_method(
          "_logger_exists",
          [](py::object cls, py::object logger_name) {
            py::dict config = cls.attr("_config_dict");
            return py::dict(config["loggers"]).contains(logger_name);
          },
          py::arg("logger_name"))
      .static_method("_get_existing_log_dir_path", &existing_log_dir_path)
      .static_method(
          "_handler_name_from_logger_name",
          [](py::object logger_name) { return py::str(logger_name) + py::str("_file_handler"); },
          py::arg("logger_name"))
      .build();
}

py::object build_ilogger(py::object default_verbosity) {
  return ClassBuilder(kModule, "ILogger")
      .doc("Gives an object `_logger`, a logger named after the module of its class.")
      .method(
          "__init__",
          [](py::object self, py::object logger_name, py::object verbosity) {
            py::object name =
                py::bool_(logger_name) ? logger_name : py::object(py::str(self.attr("__module__")));
            py::object manager = this_module.global("LoggerManager");
            self.attr("_logger") = manager.attr("get_and_update_logger")(
                py::arg("logger_name") = name, py::arg("log_level") = verbosity);
          },
          py::arg("logger_name") = py::none(), py::arg("verbosity") = default_verbosity,
          py::doc("Gives the object its logger, named `logger_name` or after its module."))
      .build();
}

}  // namespace

ORVANE_MODULE("orvane.common.logger_factory", m) {
  this_module.bind(m);
  py::dict config = default_logging_configuration();
  m.attr("DEFAULT_LOGGING_CONFIGURATION") = config;
  // A snapshot of the level names known when the module is loaded.
  py::object names = py::module_::import("logging").attr("_nameToLevel");
  m.attr("VALID_LOGGING_VERBOSITY_INPUTS") = py::set(names.attr("keys")());
  py::object manager = build_logger_manager(config);
  m.attr("LoggerManager") = manager;
  m.attr("get_logger") = manager.attr("get_and_update_logger");
  m.attr("ILogger") = build_ilogger(manager.attr("DEFAULT_LOGGING_LEVEL"));
}

}  // namespace orvane::common
