import sys

from .cli import main

# Guarded: where processes are spawned (Windows, macOS), each worker of the
# import walk's pool imports this module again.
if __name__ == "__main__":
    sys.exit(main())
