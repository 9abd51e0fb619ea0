"""The Windows the pack is for, made once from the runtime: its
architecture, its CPython's version, the wheel tags it installs, the
environment markers it evaluates, what the user's PC says to a condition
on the platform. Every step that needs one of these asks here."""
from dataclasses import dataclass

from packaging import tags

# PE machine: (architecture, wheel platform tag, zip name suffix, uv's
# target triple, as messages name it)
MACHINES = {0x8664: ("x64", "win_amd64", "win64", "x86_64-pc-windows-msvc", "Windows x64"),
            0xAA64: ("arm64", "win_arm64", "win-arm64", "aarch64-pc-windows-msvc",
                     "Windows ARM64")}
MACHINES_32_BIT = {0x14C: "x86", 0x1C4: "ARM"}
ARCHES = {m[0]: machine for machine, m in MACHINES.items()}
# What the user's PC says, for conditions on the platform in the app's code.
PLATFORM_VALUES = {"sys.platform": "win32", "os.name": "nt", "platform.system()": "Windows"}


@dataclass(frozen=True)
class Target:
    machine: int
    version: str        # "3.12"
    full_version: str   # "3.12.8" where the runtime says, else version

    @property
    def arch(self):
        return MACHINES[self.machine][0]

    @property
    def platform(self):
        return MACHINES[self.machine][1]

    @property
    def zip_suffix(self):
        return MACHINES[self.machine][2]

    @property
    def uv_platform(self):
        return MACHINES[self.machine][3]

    @property
    def label(self):
        return MACHINES[self.machine][4]

    @property
    def version_info(self):
        return tuple(int(p) for p in self.version.split("."))

    @property
    def interpreter(self):
        return "cp" + self.version.replace(".", "")

    @property
    def cache_tag(self):
        return "cpython-" + self.version.replace(".", "")

    def tags(self):
        """The wheel tags a CPython of this version on this Windows
        installs, as pip orders them."""
        return [*tags.cpython_tags(self.version_info, platforms=[self.platform]),
                *tags.compatible_tags(self.version_info, self.interpreter,
                                      [self.platform])]

    def installs(self, wheel_tags):
        """Whether a wheel of these tags installs here."""
        return not set(wheel_tags).isdisjoint(supported(self))

    def markers(self):
        """The environment markers as the user's PC evaluates them."""
        return {"os_name": "nt", "sys_platform": "win32", "platform_system": "Windows",
                "platform_machine": "ARM64" if self.arch == "arm64" else "AMD64",
                "platform_release": "10", "platform_version": "10.0",
                "python_version": self.version, "python_full_version": self.full_version,
                "implementation_name": "cpython",
                "platform_python_implementation": "CPython",
                "implementation_version": self.full_version, "extra": ""}


_supported = {}


def supported(target):
    if target not in _supported:
        _supported[target] = frozenset(target.tags())
    return _supported[target]


def of(runtime):
    return Target(runtime.machine, runtime.version, runtime.full_version or runtime.version)
