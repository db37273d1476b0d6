"""The slack sub-command: posts the regression summary and links to the stored
result plots to a chat channel, through the maker's infrastructure package
`ardel_infra` (its chat client and its object-storage client)."""
import json
import os
from argparse import Namespace

from orvane_tool_regressor import ToolRegressor

CI_PIPELINES_URL = "https://ci.example.com/orvane/pipelines"
CI_PIPELINES_LABEL = "orvane CI"


def _escaped(value) -> str:
    """A value's text made safe inside chat markup: "&", "<" and ">" are the
    markup's control characters (a bare "<!channel>" notifies everyone)."""
    return str(value).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def _divider() -> dict:
    return {"type": "divider"}


def _section(text: str) -> dict:
    return {"type": "section", "text": {"type": "mrkdwn", "text": text}}


def _header(text: str) -> dict:
    return {"type": "header", "text": {"type": "plain_text", "text": text, "emoji": True}}


class ToolSlacker:
    """Builds the chat report of a regression check and posts it."""

    ORVANE_REGRESSION_CHANNEL = "orvane_regression_results"
    REGRESSION_BUCKET_NAME = "orvane-regression-plots"
    REGRESSION_PLOT_KEY_PREFIX = "Development/Plots"
    REGRESSION_BUCKET_ENV = "development"
    DOWNLOAD_LINK_EXPIRATION_SECONDS = 259200

    def __init__(self, parsed_args: Namespace) -> None:
        try:
            from ardel_infra.data_connection.slack_manager import SlackManager
            from ardel_infra.data_connection.s3_connector import S3Connector
        except ImportError as error:
            raise ModuleNotFoundError(
                "The chat report needs the infrastructure package 'ardel_infra' (its "
                "SlackManager and S3Connector), which could not be imported: "
                f"{error}") from error
        self._slack_manager = SlackManager()
        self._s3_connector = S3Connector(self.REGRESSION_BUCKET_ENV, self.REGRESSION_BUCKET_ENV)
        self._channel = (parsed_args.channel if parsed_args.channel is not None
                         else self.ORVANE_REGRESSION_CHANNEL)
        self._plot_paths = parsed_args.plot_paths
        self._regression_json_path = parsed_args.regression_json
        self._package_name = parsed_args.package_name
        if not os.path.exists(self._regression_json_path):
            raise FileNotFoundError("Could not find regression JSON!")
        with open(self._regression_json_path, "r") as regression_json:
            self._regression_dict = json.load(regression_json)

    def execute(self) -> None:
        """Posts the results message, then the plot links."""
        self._send_all_but_regression_plots()
        self._send_regression_plots()

    def _send_all_but_regression_plots(self) -> None:
        package = _escaped(self._package_name)
        new_version = _escaped(self._regression_dict[ToolRegressor.NEW_VERSION_KEY])
        previous_version = _escaped(self._regression_dict[ToolRegressor.PREVIOUS_VERSION_KEY])
        versions = (":robot_face:  *Versions and CI*\n\n\t - New:\t\t\t "
                    f"{package}=={new_version}"
                    f"\n\n\t - Previous:  \t{package}=={previous_version}"
                    f"\n\n\t - Pipelines: \t <{CI_PIPELINES_URL}|{CI_PIPELINES_LABEL}>")
        metrics = ":robot_face:  *Metrics*\n\n\n" + self._formatted_metrics_section()
        failures = ":robot_face:  *Failures*\n\n" + self._formatted_failures_section()
        message_block = [_divider(), _header("Orvane Regression Results"), _divider(),
                         _section(versions), _divider(), _section(metrics), _divider(),
                         _section(failures)]
        self._slack_manager.send_message_to_channel(message_block, self._channel)

    def _formatted_metrics_section(self) -> str:
        """One line per tested metric, marked failed or passed."""
        failed = self._regression_dict[ToolRegressor.FAILED_METRICS_KEY]
        return "\n\n".join(
            f"\t - {_escaped(metric)}:\t" + (":x:" if metric in failed else ":white_check_mark:")
            for metric in self._regression_dict[ToolRegressor.ALL_METRICS_KEY])

    def _formatted_failures_section(self) -> str:
        """The regressed-models table, or why there is none."""
        if not self._regression_dict[ToolRegressor.FAILED_METRICS_KEY]:
            return "\t - None\t:mechanical_arm:"
        failed_models = self._regression_dict[ToolRegressor.FAILED_MODELS_DF_KEY]
        if failed_models is None:
            return "\t - Could not find failures"
        if not isinstance(failed_models, str):
            raise TypeError(f"{ToolRegressor.FAILED_MODELS_DF_KEY} must be a text, "
                            f"got {type(failed_models).__name__}")
        return " " + _escaped(failed_models)

    def _send_regression_plots(self) -> None:
        heading = [_divider(), _section(":robot_face:  *Interactive Plots*\n\n"), _divider()]
        self._slack_manager.send_message_to_channel(heading, self._channel)
        for plot_path in self._plot_paths:
            self._send_formatted_plot_url_section(
                plot_path, append_divider=plot_path == self._plot_paths[-1])

    def _send_formatted_plot_url_section(self, plot_path: str, append_divider: bool = False
                                         ) -> None:
        object_key = self.REGRESSION_PLOT_KEY_PREFIX + "/" + plot_path.split("/")[-1]
        link = self._s3_connector.create_presigned_download_url(
            self.REGRESSION_BUCKET_NAME, object_key,
            expiration=self.DOWNLOAD_LINK_EXPIRATION_SECONDS)
        label = "Plot URL"
        for metric in self._regression_dict[ToolRegressor.ALL_METRICS_KEY]:
            if metric.replace(" ", "_") in link:
                label = metric
                break
        message_block = [_section(
            f"\n\n\t:chart_with_upwards_trend: <{_escaped(link)}|{_escaped(label)}>")]
        if append_divider:
            message_block.append(_divider())
        self._slack_manager.send_message_to_channel(message_block, self._channel)
