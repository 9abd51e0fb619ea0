"""Imported first by the tests that pack: the checkout's packer and its
pinned dependencies, the tools, and the test dependencies, in the order
they are looked for."""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[0:0] = [os.path.join(ROOT, "tools"), os.path.join(ROOT, "src"),
                 os.path.join(ROOT, "build", "testdeps"), os.path.join(ROOT, "build", "pydeps")]
