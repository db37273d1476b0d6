"""The plot sub-command: one chart per requested column of the results table,
one coloured series per model, written as a self-contained HTML page."""
import os
from argparse import Namespace

import pandas as pd

from orvane_tool_results_table import BATCH_SIZE, FRAMEWORK, MODEL, read_results_table


class ToolPlotter:
    """Validates the requested columns and filters, then draws and writes the charts."""

    PLOT_NAME_SEPARATOR = "___"

    def __init__(self, parsed_args: Namespace) -> None:
        self._csv_path = parsed_args.csv_path
        self._output_path = parsed_args.output_path
        self._show_plot = parsed_args.show_plot
        self._interactive_plot = parsed_args.interactive
        self._x_axis = parsed_args.x_axis
        self._y_axes = parsed_args.y_axes
        self._plot_type = parsed_args.plot_type
        self._framework_type = parsed_args.framework
        self._batch_size = int(parsed_args.batch_size, 10) if parsed_args.batch_size else None
        if not os.path.exists(self._csv_path):
            raise ValueError(f"Provided csv ({self._csv_path}) does not exist!")
        self.df = read_results_table(self._csv_path)
        for column in [self._x_axis, *self._y_axes]:
            if column not in self.df.columns:
                raise ValueError(f'Metric "{column}" is not a column in the provided CSV')
        if self._framework_type:
            frameworks = list(pd.unique(self.df[FRAMEWORK].dropna()))
            if self._framework_type not in frameworks:
                listed = " ".join(f"'{framework}'" for framework in frameworks)
                raise ValueError(f'Framework "{self._framework_type}" is not a valid framework. '
                                 f"Expecting one of: [{listed}]")
        if self._interactive_plot:
            pd.options.plotting.backend = "plotly"

    def execute(self) -> None:
        """Draws one chart per y column; writes it when an output stem was given."""
        plotted_df = self.df
        if self._framework_type:
            plotted_df = plotted_df[plotted_df[FRAMEWORK] == self._framework_type]
        if self._batch_size:
            plotted_df = plotted_df[plotted_df[BATCH_SIZE] == self._batch_size]
        for y in self._y_axes:
            figure = plotted_df.plot(kind=self._plot_type, x=self._x_axis, y=y, color=MODEL,
                                     backend="plotly")
            # Bars of one x value stand side by side: plotly stacks them by
            # default, which adds up the models' values into one bar.
            figure.update_layout(barmode="group", title_text=f"{y} by {self._x_axis}")
            if self._output_path:
                plot_path = self._output_path + self.PLOT_NAME_SEPARATOR + y.replace(" ", "_")
                if self._interactive_plot:
                    # plotly's script is embedded, so the page opens offline.
                    figure.write_html(plot_path + ".html")
                else:
                    figure.write_image(plot_path + ".png")
            if self._show_plot:
                figure.show()
