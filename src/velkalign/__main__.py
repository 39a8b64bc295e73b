"""`python -m velkalign` runs the velkalign command."""
import sys

from .cli import main

sys.exit(main())
