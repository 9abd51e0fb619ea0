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
PINNED = USING + """error: No solution found when resolving dependencies
  cause: Because pywin32==305 has no wheels with a matching Python ABI tag (e.g., `cp312`) \
and you require pywin32==305, we can conclude that your requirements are unsatisfiable.

hint: You require CPython 3.12 (`cp312`), but we only found wheels for `pywin32` (v305) \
with the following Python ABI tags: `cp36m`, `cp37m`, `cp38`, `cp39`, `cp310`, `cp311`
"""
MISNAMED = USING + """error: Failed to build `sklearn==0.0.post12`
  cause: The build backend returned an error
  cause: Call to `setuptools.build_meta:__legacy__.get_requires_for_build_wheel` failed \
(exit status: 1)

         [stderr]
         The 'sklearn' PyPI package is deprecated, use 'scikit-learn'
         rather than 'sklearn' for pip commands.
         - as a last resort, set the environment variable
           SKLEARN_ALLOW_DEPRECATED_SKLEARN_PACKAGE_INSTALL=True to avoid this error

hint: `sklearn` is often confused for `scikit-learn`. Did you mean to install \
`scikit-learn` instead?

hint: Build failures usually indicate a problem with the package or the build environment
"""
BUILT_HERE = USING + """Resolved 1 package in 169ms
   Building uvloop==0.21.0
      Built uvloop==0.21.0
error: Failed to download and build `uvloop==0.21.0`
  cause: The built wheel `uvloop-0.21.0-cp311-cp311-linux_x86_64.whl` is not compatible \
with the target Python 3.12 on Windows x86_64. Consider using `--no-build` to disable \
building wheels.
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
            (PINNED, index, "the pin pywin32==305 (from the requirements) is the cause: "
             "that version has no wheel for CPython 3.12 on Windows x64 on "
             "http://127.0.0.1:9/simple; 311, 310, 309 have one: pin pywin32==311."),
            (MISNAMED, index, "sklearn 0.0.post12 (from the requirements) did not build from "
             "its sources: `sklearn` is often confused for `scikit-learn`. Did you mean to "
             "install `scikit-learn` instead? ("),
            (BUILT_HERE, index, "uvloop (from the requirements) has no wheel for CPython 3.12 "
             "on Windows x64, and its sources build one for this machine only: if the app "
             "needs it only off Windows, mark it so: `uvloop; sys_platform != \"win32\"`"),
        ]
        versions = {"pywin32": ["311", "310", "309", "308"]}
        for said, index, message in cases:
            with self.subTest(message[:30]):
                with self.assertRaises(Refusal) as caught:
                    uv.explain(said, "the requirements", Target(0x8664, "3.12", "3.12.8"),
                               None if index else "w", index,
                               lambda name: versions.get(name, []))
                self.assertIn(message, str(caught.exception))
                self.assertNotIn("\n", str(caught.exception))
        self.assertTrue(uv.UNREACHABLE.search(UNREACHABLE))
        self.assertFalse(uv.UNREACHABLE.search(NO_WHEEL))


if __name__ == "__main__":
    unittest.main()
