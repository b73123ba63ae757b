"""python3 -m vaduz predict | evaluate | fit-head | demo | info"""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
