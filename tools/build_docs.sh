#!/usr/bin/env bash
# Builds the manual (docs/) as HTML with warnings as errors.
#
#   bash tools/build_docs.sh [OUT_DIR]      (default: build/docs/html)
#
# Needs Sphinx with the MyST Markdown parser and the Read the Docs theme:
#   apt-get install python3-sphinx python3-myst-parser python3-sphinx-rtd-theme
# Exits 77 (and says what to install) when they are missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build/docs/html}"

# The first interpreter that has all three: $VADUZ_DOCS_PYTHON, python3 on
# PATH, or Debian's own (which is where the packages above install).
for py in "${VADUZ_DOCS_PYTHON:-}" python3 /usr/bin/python3; do
  [ -n "$py" ] || continue
  if "$py" -c 'import sphinx, myst_parser, sphinx_rtd_theme' 2>/dev/null; then
    exec "$py" -m sphinx -b html -W --keep-going -q -d "$out/.doctrees" "$root/docs" "$out"
  fi
done
echo "cannot build the manual: Sphinx, MyST or the theme is missing" \
     "(apt-get install python3-sphinx python3-myst-parser python3-sphinx-rtd-theme)"
exit 77
