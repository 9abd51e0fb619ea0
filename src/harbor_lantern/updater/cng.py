"""Signatures checked by Windows' own CNG (bcrypt.dll) through ctypes: no
wheel in the app, no cryptography written here. ECDSA P-256 takes the key
as its point and the signature as r||s over a SHA-256 digest; RSA takes
the modulus and exponent and a PKCS#1 v1.5 signature."""
import ctypes
import hashlib
import struct

STATUS_SUCCESS = 0
ECDSA_PUBLIC_P256_MAGIC = 0x31534345
RSA_PUBLIC_MAGIC = 0x31415352
BCRYPT_PAD_PKCS1 = 2


class PaddingInfo(ctypes.Structure):
    _fields_ = [("algorithm", ctypes.c_wchar_p)]


def _bcrypt():
    library = ctypes.WinDLL("bcrypt.dll")
    handle = ctypes.c_void_p
    library.BCryptOpenAlgorithmProvider.argtypes = [ctypes.POINTER(handle), ctypes.c_wchar_p,
                                                    ctypes.c_wchar_p, ctypes.c_ulong]
    library.BCryptImportKeyPair.argtypes = [handle, handle, ctypes.c_wchar_p,
                                            ctypes.POINTER(handle), ctypes.c_char_p,
                                            ctypes.c_ulong, ctypes.c_ulong]
    library.BCryptVerifySignature.argtypes = [handle, ctypes.c_void_p, ctypes.c_char_p,
                                              ctypes.c_ulong, ctypes.c_char_p,
                                              ctypes.c_ulong, ctypes.c_ulong]
    library.BCryptDestroyKey.argtypes = [handle]
    library.BCryptCloseAlgorithmProvider.argtypes = [handle, ctypes.c_ulong]
    for name in ("BCryptOpenAlgorithmProvider", "BCryptImportKeyPair",
                 "BCryptVerifySignature", "BCryptDestroyKey", "BCryptCloseAlgorithmProvider"):
        getattr(library, name).restype = ctypes.c_long
    return library


def blob(key):
    """(algorithm, blob type, the key as CNG imports it)."""
    if key["type"] == "ecdsa-p256":
        x, y = bytes.fromhex(key["x"]), bytes.fromhex(key["y"])
        return "ECDSA_P256", "ECCPUBLICBLOB", struct.pack("<II", ECDSA_PUBLIC_P256_MAGIC,
                                                          32) + x + y
    if key["type"] == "rsa":
        n, e = bytes.fromhex(key["n"]), bytes.fromhex(key["e"])
        return "RSA", "RSAPUBLICBLOB", struct.pack("<IIIIII", RSA_PUBLIC_MAGIC, len(n) * 8,
                                                   len(e), len(n), 0, 0) + e + n
    raise ValueError(f"a key of type {key.get('type')!r}")


def verifies(key, data, signature):
    """Whether signature is the key's over data (SHA-256)."""
    algorithm_name, blob_type, key_blob = blob(key)
    digest = hashlib.sha256(data).digest()
    bcrypt = _bcrypt()
    algorithm, handle = ctypes.c_void_p(), ctypes.c_void_p()
    if bcrypt.BCryptOpenAlgorithmProvider(ctypes.byref(algorithm), algorithm_name, None,
                                          0) != STATUS_SUCCESS:
        return False
    try:
        if bcrypt.BCryptImportKeyPair(algorithm, None, blob_type, ctypes.byref(handle),
                                      key_blob, len(key_blob), 0) != STATUS_SUCCESS:
            return False
        try:
            padding, flags = None, 0
            if key["type"] == "rsa":
                padding, flags = ctypes.byref(PaddingInfo("SHA256")), BCRYPT_PAD_PKCS1
            return bcrypt.BCryptVerifySignature(handle, padding, digest, len(digest),
                                                signature, len(signature),
                                                flags) == STATUS_SUCCESS
        finally:
            bcrypt.BCryptDestroyKey(handle)
    finally:
        bcrypt.BCryptCloseAlgorithmProvider(algorithm, 0)
