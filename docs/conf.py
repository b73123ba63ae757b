"""Sphinx configuration of the vaduz_u manual.

Build it with tools/build_docs.sh (or `cmake --build build --target docs`);
the tests build it with warnings as errors.  Needs the Debian packages
python3-sphinx, python3-myst-parser and python3-sphinx-rtd-theme.
"""

import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
# Local extensions (the RelQL lexer and example directive), and the Python
# package, so that autodoc can document `vaduz` straight from the tree.
sys.path.insert(0, os.path.join(here, "_ext"))
sys.path.insert(0, os.path.join(os.path.dirname(here), "python"))

project = "vaduz_u"
author = "the vaduz_u developers"
copyright = "the vaduz_u developers"

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "relql_docs",
]

source_suffix = {".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "README.md"]
templates_path = []
html_static_path = ["_static"]

# Headings down to level 3 get anchors that pages can link to.
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence", "deflist"]

# Importing vaduz never loads the shared library (that happens on first use),
# so autodoc works without a build.
autodoc_member_order = "bysource"
autodoc_typehints = "none"

highlight_language = "none"
pygments_style = "sphinx"
html_theme = "sphinx_rtd_theme"
html_title = "vaduz_u manual"
html_show_sourcelink = False
html_theme_options = {"navigation_depth": 3}
