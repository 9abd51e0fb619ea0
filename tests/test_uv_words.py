"""What uv 0.13 says when it fails, as recorded from it, read into the one
line the packer gives: a new uv that words things otherwise fails here
first, not on a maker's machine."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "src"))
sys.path.insert(1, os.path.join(HERE, "..", "build", "pydeps"))
from harbor_lantern.refusal import Refusal  # noqa: E402
from harbor_lantern.target import Target  # noqa: E402
from harbor_lantern.tools import uv  # noqa: E402

USING = "Using CPython 3.11.7 interpreter at: /usr/bin/python3\n"
INVALID = """error: Failed to parse: `foo===`
  cause: Unexpected end of version specifier, expected version
         foo===
            ^^^
"""
UNREACHABLE = USING + """error: Request failed after 3 retries in 10.9s
  cause: Failed to fetch: http://127.0.0.1:9/simple/requests/
  cause: error sending request for url (http://127.0.0.1:9/simple/requests/)
  cause: client error (Connect)
  cause: tcp connect error
  cause: Connection refused (os error 111)
"""
NO_WHEEL = USING + """error: No solution found when resolving dependencies
  cause: Because tidy==1.0 has no wheels with a matching platform tag (e.g., `win_amd64`) \
and only tidy==1.0 is available, we can conclude that all versions of tidy cannot be used.
         And because you require tidy, we can conclude that your requirements are \
unsatisfiable.

hint: Wheels are available for `tidy` (v1.0) on the following platform: \
`manylinux_2_17_x86_64`
"""
NOT_FOUND = USING + """error: No solution found when resolving dependencies
  cause: Because tidy was not found in the provided package locations and you require \
tidy, we can conclude that your requirements are unsatisfiable.
"""


class Explained(unittest.TestCase):
    def test_each_failure_is_one_line_that_says_what_to_do(self):
        index = "http://127.0.0.1:9/simple"
        cases = [
            (INVALID, index, "the requirements has an invalid requirement `foo===` "
             "(Unexpected end of version specifier, expected version): fix it."),
            (UNREACHABLE, index, "cannot reach the package index http://127.0.0.1:9/simple "
             "(Connection refused (os error 111)), and the cache"),
            (NO_WHEEL, None, "no wheel of tidy for CPython 3.12 on Windows x64 in --wheels "
             "w (from the requirements): put one in --wheels, or drop the requirement."),
            (NOT_FOUND, None, "cannot install the requirements for CPython 3.12 on Windows "
             "x64: Because tidy was not found in the provided package locations"),
        ]
        for said, index, message in cases:
            with self.subTest(message[:30]):
                with self.assertRaises(Refusal) as caught:
                    uv.explain(said, "the requirements", Target(0x8664, "3.12", "3.12.8"),
                               None if index else "w", index, lambda name: [])
                self.assertIn(message, str(caught.exception))
                self.assertNotIn("\n", str(caught.exception))
        self.assertTrue(uv.UNREACHABLE.search(UNREACHABLE))
        self.assertFalse(uv.UNREACHABLE.search(NO_WHEEL))


if __name__ == "__main__":
    unittest.main()
