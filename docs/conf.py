"""Sphinx configuration of QENT's documentation site.

Build it from the repository's root with the package's ``docs`` extra
installed (warnings fail the build):

    pip install ".[docs]" && sphinx-build -W -b html docs build/docs

The API reference comes from the docstrings of the installed ``qent``
package (numpydoc); the gallery's scripts, ``examples/gallery``, run during
the build (sphinx-gallery), so an example that breaks fails it.  The theme
ships every file it uses, and no page loads anything from the internet.
"""

import os
import sys
from pathlib import Path

import qent

root = Path(__file__).resolve().parent.parent
# Local extensions: bench_charts draws the performance page's charts from the
# benchmarks' recorded output (docs/bench-output/) into docs/_charts/;
# code_words keeps each word of a code block on one line (the blocks wrap
# at their spaces only).
sys.path.insert(0, str(root / "docs" / "_ext"))

project = "QENT"
author = "the QENT developers"
copyright = "the QENT developers"
release = qent.__version__
version = release

extensions = [
    "myst_parser",
    "numpydoc",
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx_gallery.gen_gallery",
    "bench_charts",
    "code_words",
]

source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
exclude_patterns = ["_build", "auto_examples/*.ipynb", "auto_examples/*.py",
                    "auto_examples/*.zip", "auto_examples/*.md5"]
myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3
suppress_warnings = []

# numpydoc renders the numpy-style sections; the classes' fields are listed
# from their Attributes sections, not once more by autosummary.
numpydoc_show_class_members = False
numpydoc_xref_param_type = False
numpydoc_validation_checks = set()
autodoc_default_options = {}  # a class's fields come from its Attributes section
autosummary_generate = False
autodoc_typehints = "none"

# The gallery: every script under examples/gallery runs during the build.
sphinx_gallery_conf = {
    "examples_dirs": str(root / "examples" / "gallery"),
    "gallery_dirs": "auto_examples",
    "filename_pattern": r"/plot_",
    "download_all_examples": False,
    "remove_config_comments": True,
    "within_subsection_order": "FileNameSortKey",
    "abort_on_example_error": True,
    # Every build runs every script, also where an earlier build left its
    # output in docs/auto_examples: an example that breaks fails the build.
    "run_stale_examples": True,
    "show_memory": False,
    "matplotlib_animations": False,
    # The scripts run side by side, each in a process of its own, up to 4 at
    # once: the build waits on its longest script instead of their sum.
    "parallel": min(4, len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity")
                    else os.cpu_count() or 1),
}
# Matplotlib draws into files, never a window; its cache stays out of $HOME
# when a test builds the site.
os.environ.setdefault("MPLBACKEND", "agg")

html_theme = "furo"
html_title = f"QENT {release}"
html_static_path = ["_static"]
html_css_files = ["qent.css"]
html_theme_options = {
    "navigation_with_keys": True,
}
html_show_sourcelink = False
html_copy_source = False
# No math on these pages: Sphinx would otherwise point MathJax at a CDN.


def _module_sections_as_rubrics(app, what, name, obj, options, lines):
    """A module docstring's numpy-style headings ("Examples" over a line of
    dashes) as rubrics: numpydoc leaves module docstrings as they are, and
    as sections their titles would clash between the API pages."""
    if what != "module":
        return
    for i in range(len(lines) - 1):
        title, rule = lines[i].strip(), lines[i + 1].strip()
        if title and rule and set(rule) == {"-"} and len(rule) == len(title):
            lines[i], lines[i + 1] = f".. rubric:: {title}", ""


def _every_public_name_documented(app, env):
    """Every name of the three modules' __all__ has its entry in the API
    reference (a name that autodoc's member listing misses, as a lazily
    loaded one, is reported, which fails the build)."""
    import importlib

    from sphinx.util import logging

    documented = set(env.get_domain("py").objects)
    for module in ("qent", "qent.dask", "qent.xarray"):
        for name in importlib.import_module(module).__all__:
            if f"{module}.{name}" not in documented:
                logging.getLogger(__name__).warning(
                    "%s.%s is public but not in the API reference", module, name)


def _skip_tuple_fields(app, what, name, obj, skip, options):
    """A named tuple's fields are described by its Attributes section; the
    generated "Alias for field number N" entries are left out."""
    if (getattr(obj, "__doc__", None) or "").startswith("Alias for field number"):
        return True
    return None


def setup(app):
    app.connect("autodoc-skip-member", _skip_tuple_fields)
    app.connect("autodoc-process-docstring", _module_sections_as_rubrics)
    app.connect("env-check-consistency", _every_public_name_documented)
