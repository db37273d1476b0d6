"""Test-only stand-in for the Jetson statistics library: the client class
`jtop` with start/close and the context protocol, `ok()`, the `ram` map (kB
figures) and `stats`. Unless ORVANE_STANDIN_JETSON is 1 the machine is no
Jetson board and importing this module fails as if the library were not
installed (see stand_in_knobs for the figures)."""
import stand_in_knobs as _knobs

_knobs.fail_import_if_broken("jtop")
if not _knobs.flag("ORVANE_STANDIN_JETSON", False):
    raise ModuleNotFoundError("No module named 'jtop'", name="jtop")

# Clients started and not yet closed, so tests can see that readers close theirs.
open_clients = 0


class jtop:
    def __init__(self):
        self._started = False

    def start(self):
        global open_clients
        if not self._started:
            self._started = True
            open_clients += 1

    def close(self):
        global open_clients
        if self._started:
            self._started = False
            open_clients -= 1

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc_info):
        self.close()
        return False

    def ok(self) -> bool:
        """Whether the statistics service answers this started client."""
        return self._started and _knobs.flag("ORVANE_STANDIN_JTOP_OK", True)

    @property
    def ram(self) -> dict:
        return {"use": _knobs.integer("ORVANE_STANDIN_JTOP_RAM_USE", 2097152),
                "shared": _knobs.integer("ORVANE_STANDIN_JTOP_RAM_SHARED", 0),
                "tot": _knobs.integer("ORVANE_STANDIN_JTOP_RAM_TOT", 8388608),
                "unit": "k"}

    @property
    def stats(self) -> dict:
        return {"RAM": self.ram["use"], "uptime": 1.0}
