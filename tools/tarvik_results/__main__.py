"""python3 -m tarvik_results: the same program as the tarvik-results launcher."""

import sys

from .cli import main

sys.exit(main())
