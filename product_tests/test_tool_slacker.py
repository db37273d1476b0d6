"""The slack sub-command: the results message, the failures section and the
plot links, posted through a recording stand-in of the chat and storage
clients."""
import json
import sys

import pytest

from product_tests.support.tool_support import chat_stand_in, parse, recorded_messages

from orvane_tool_slacker import ToolSlacker  # noqa: E402

SUMMARY = {"NewVersion": "3.10.0", "PreviousVersion": None,
           "FailedMetrics": ["Throughput"], "AllMetrics": ["Batch Inf Time", "Throughput"],
           "FailedModelsDF": "| <!channel> & co | -0.3 |"}


def slacker(tmp_path, monkeypatch, summary=SUMMARY, *options):
    chat_stand_in(monkeypatch, tmp_path / "chat.jsonl")
    (tmp_path / "summary.json").write_text(json.dumps(summary))
    return ToolSlacker(parse(["slack", "--regression_json", str(tmp_path / "summary.json"),
                              "--package_name", "orvane<b>", *options]))


def texts(message):
    return [block["text"]["text"] if "text" in block else block["type"]
            for block in message["blocks"]]


def test_report_and_plot_links_reach_the_channel_with_values_escaped(tmp_path, monkeypatch):
    slacker(tmp_path, monkeypatch, SUMMARY, "--plot_paths", "/tmp/plots/run___Throughput.html",
            "x/run___Batch_Inf_Time.html").execute()
    results, heading, first, last = recorded_messages(tmp_path / "chat.jsonl")
    assert {m["channel"] for m in (results, heading, first, last)} == {"orvane_regression_results"}
    assert results["blocks"][1] == {"type": "header", "text": {
        "type": "plain_text", "text": "Orvane Regression Results", "emoji": True}}
    versions, metrics, failures = texts(results)[3], texts(results)[5], texts(results)[7]
    assert texts(results)[::2] == ["divider"] * 4
    assert versions.startswith(":robot_face:  *Versions and CI*\n\n\t - New:\t\t\t "
                               "orvane&lt;b&gt;==3.10.0\n\n\t - Previous:  \t"
                               "orvane&lt;b&gt;==None\n\n\t - Pipelines: \t <http")
    assert metrics == (":robot_face:  *Metrics*\n\n\n\t - Batch Inf Time:\t:white_check_mark:"
                       "\n\n\t - Throughput:\t:x:")
    assert failures == ":robot_face:  *Failures*\n\n | &lt;!channel&gt; &amp; co | -0.3 |"
    assert texts(heading) == ["divider", ":robot_face:  *Interactive Plots*\n\n", "divider"]
    assert texts(first) == ["\n\n\t:chart_with_upwards_trend: <https://storage.invalid/"
                            "orvane-regression-plots/Development/Plots/run___Throughput.html"
                            "?expires=259200&amp;signed=1|Throughput>"]
    assert texts(last)[0].endswith("run___Batch_Inf_Time.html?expires=259200&amp;signed=1"
                                   "|Batch Inf Time>")
    assert texts(last)[1] == "divider"


@pytest.mark.parametrize("changes, failures_body", [
    ({"FailedMetrics": [], "FailedModelsDF": 5}, "\t - None\t:mechanical_arm:"),
    ({"FailedModelsDF": None}, "\t - Could not find failures"),
])
def test_failures_section_without_a_table(tmp_path, monkeypatch, changes, failures_body):
    report = slacker(tmp_path, monkeypatch, {**SUMMARY, **changes}, "--plot_paths", "p.html",
                     "--channel", "")
    report._send_all_but_regression_plots()
    (message,) = recorded_messages(tmp_path / "chat.jsonl")
    assert message["channel"] == ""
    assert texts(message)[7] == ":robot_face:  *Failures*\n\n" + failures_body


def test_link_label_is_the_first_metric_named_in_the_link(tmp_path, monkeypatch):
    report = slacker(tmp_path, monkeypatch, {**SUMMARY, "AllMetrics": ["Sample Inf Time"]},
                     "--plot_paths", "a___Throughput.html", "a___Throughput.html")
    report._send_regression_plots()
    links = recorded_messages(tmp_path / "chat.jsonl")[1:]
    assert [texts(m)[0].endswith("|Plot URL>") for m in links] == [True, True]
    # Both entries equal the last path, so both end with a divider.
    assert [len(m["blocks"]) for m in links] == [2, 2]


def test_missing_inputs_are_named(tmp_path, monkeypatch):
    with pytest.raises(ModuleNotFoundError, match="'ardel_infra'"):
        monkeypatch.setitem(sys.modules, "ardel_infra", None)
        ToolSlacker(parse(["slack", "--plot_paths", "p", "--regression_json", "r",
                           "--package_name", "p"]))
    chat_stand_in(monkeypatch, tmp_path / "chat.jsonl")
    with pytest.raises(FileNotFoundError, match="Could not find regression JSON!"):
        ToolSlacker(parse(["slack", "--plot_paths", "p", "--regression_json",
                           str(tmp_path / "absent.json"), "--package_name", "p"]))
    report = slacker(tmp_path, monkeypatch, {"NewVersion": "1"}, "--plot_paths", "p")
    with pytest.raises(KeyError):
        report.execute()
    assert not (tmp_path / "chat.jsonl").exists()
