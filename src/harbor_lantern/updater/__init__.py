"""The updater that ships inside an app packed with --updates, as the
package harbor_lantern_update beside the runtime's: what it pins
(pinned.json), the feed's rules (feed) and Windows' own signature check
(cng). Python's standard library and ctypes only, for CPython 3.7 and
later; the packer never imports it."""
