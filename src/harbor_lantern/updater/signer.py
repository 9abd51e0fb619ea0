"""Who signed a file, as Windows reads its Authenticode signature: the
newer MSI of an installed app is run only when its signature is whole
(WinVerifyTrust) and its signer's public key is that of the exe the user
starts, so that no other certificate, however trusted, can install over
the app. crypt32 and wintrust through ctypes, nothing else."""
import ctypes
from ctypes import wintypes

CERT_QUERY_OBJECT_FILE = 1
CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED = 1 << 10
CERT_QUERY_FORMAT_FLAG_BINARY = 2
CMSG_SIGNER_CERT_INFO_PARAM = 7
ENCODING = 0x00010001  # X509_ASN_ENCODING | PKCS_7_ASN_ENCODING
WTD_UI_NONE = 2
WTD_REVOKE_NONE = 0
WTD_CHOICE_FILE = 1
WTD_STATEACTION_VERIFY = 1
WTD_STATEACTION_CLOSE = 2
# {00AAC56B-CD44-11d0-8CC2-00C04FC295EE}: WINTRUST_ACTION_GENERIC_VERIFY_V2.
VERIFY_V2 = (0x00AAC56B, 0xCD44, 0x11D0, (0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE))


class Blob(ctypes.Structure):
    _fields_ = [("size", wintypes.DWORD), ("data", ctypes.POINTER(ctypes.c_ubyte))]


class Algorithm(ctypes.Structure):
    _fields_ = [("oid", ctypes.c_char_p), ("parameters", Blob)]


class BitBlob(ctypes.Structure):
    _fields_ = [("size", wintypes.DWORD), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("unused_bits", wintypes.DWORD)]


class CertInfo(ctypes.Structure):
    _fields_ = [("version", wintypes.DWORD), ("serial", Blob), ("signature", Algorithm),
                ("issuer", Blob), ("not_before", wintypes.FILETIME),
                ("not_after", wintypes.FILETIME), ("subject", Blob),
                ("key_algorithm", Algorithm), ("key", BitBlob),
                ("issuer_id", BitBlob), ("subject_id", BitBlob),
                ("extensions", wintypes.DWORD), ("extension", ctypes.c_void_p)]


class CertContext(ctypes.Structure):
    _fields_ = [("encoding", wintypes.DWORD), ("encoded", ctypes.c_void_p),
                ("encoded_size", wintypes.DWORD), ("info", ctypes.POINTER(CertInfo)),
                ("store", ctypes.c_void_p)]


class Guid(ctypes.Structure):
    _fields_ = [("data1", wintypes.DWORD), ("data2", wintypes.WORD),
                ("data3", wintypes.WORD), ("data4", ctypes.c_ubyte * 8)]


class FileInfo(ctypes.Structure):
    _fields_ = [("size", wintypes.DWORD), ("path", ctypes.c_wchar_p),
                ("handle", wintypes.HANDLE), ("subject", ctypes.c_void_p)]


class TrustData(ctypes.Structure):
    _fields_ = [("size", wintypes.DWORD), ("policy", ctypes.c_void_p),
                ("sip", ctypes.c_void_p), ("ui", wintypes.DWORD),
                ("revocation", wintypes.DWORD), ("choice", wintypes.DWORD),
                ("file", ctypes.POINTER(FileInfo)), ("state_action", wintypes.DWORD),
                ("state", wintypes.HANDLE), ("url_reference", ctypes.c_wchar_p),
                ("provider_flags", wintypes.DWORD), ("ui_context", wintypes.DWORD),
                ("signature_settings", ctypes.c_void_p)]


def signer_key(path):
    """The public key (its bits, as the certificate holds them) of the
    certificate that signed the file; None when it carries no signature."""
    crypt32 = ctypes.WinDLL("crypt32", use_last_error=True)
    crypt32.CryptQueryObject.argtypes = [wintypes.DWORD, ctypes.c_void_p] + \
        [wintypes.DWORD] * 3 + [ctypes.POINTER(wintypes.DWORD)] * 3 + \
        [ctypes.POINTER(ctypes.c_void_p)] * 2 + [ctypes.c_void_p]
    crypt32.CryptMsgGetParam.argtypes = [ctypes.c_void_p, wintypes.DWORD, wintypes.DWORD,
                                         ctypes.c_void_p, ctypes.POINTER(wintypes.DWORD)]
    crypt32.CertGetSubjectCertificateFromStore.argtypes = [ctypes.c_void_p, wintypes.DWORD,
                                                           ctypes.c_void_p]
    crypt32.CertGetSubjectCertificateFromStore.restype = ctypes.POINTER(CertContext)
    crypt32.CertFreeCertificateContext.argtypes = [ctypes.c_void_p]
    crypt32.CertCloseStore.argtypes = [ctypes.c_void_p, wintypes.DWORD]
    crypt32.CryptMsgClose.argtypes = [ctypes.c_void_p]
    store, message = ctypes.c_void_p(), ctypes.c_void_p()
    unused = [wintypes.DWORD() for _ in range(3)]
    if not crypt32.CryptQueryObject(
            CERT_QUERY_OBJECT_FILE, ctypes.c_wchar_p(path),
            CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED, CERT_QUERY_FORMAT_FLAG_BINARY, 0,
            *(ctypes.byref(u) for u in unused), ctypes.byref(store), ctypes.byref(message),
            None):
        return None
    try:
        size = wintypes.DWORD()
        crypt32.CryptMsgGetParam(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, None,
                                 ctypes.byref(size))
        signer = ctypes.create_string_buffer(size.value)
        if not crypt32.CryptMsgGetParam(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, signer,
                                        ctypes.byref(size)):
            return None
        certificate = crypt32.CertGetSubjectCertificateFromStore(store, ENCODING, signer)
        if not certificate:
            return None
        key = certificate.contents.info.contents.key
        found = bytes(key.data[:key.size])
        crypt32.CertFreeCertificateContext(certificate)
        return found
    finally:
        crypt32.CryptMsgClose(message)
        crypt32.CertCloseStore(store, 0)


def whole(path):
    """Whether the file's signature is whole and, where Windows checks it,
    chains to a root it trusts."""
    wintrust = ctypes.WinDLL("wintrust")
    wintrust.WinVerifyTrust.argtypes = [wintypes.HWND, ctypes.POINTER(Guid),
                                        ctypes.POINTER(TrustData)]
    wintrust.WinVerifyTrust.restype = ctypes.c_long
    action = Guid(VERIFY_V2[0], VERIFY_V2[1], VERIFY_V2[2], (ctypes.c_ubyte * 8)(*VERIFY_V2[3]))
    info = FileInfo(ctypes.sizeof(FileInfo), path, None, None)
    data = TrustData(size=ctypes.sizeof(TrustData), ui=WTD_UI_NONE,
                     revocation=WTD_REVOKE_NONE, choice=WTD_CHOICE_FILE,
                     file=ctypes.pointer(info), state_action=WTD_STATEACTION_VERIFY)
    result = wintrust.WinVerifyTrust(None, ctypes.byref(action), ctypes.byref(data))
    data.state_action = WTD_STATEACTION_CLOSE
    wintrust.WinVerifyTrust(None, ctypes.byref(action), ctypes.byref(data))
    return result == 0


def same_signer(path, installed):
    """Whether path is signed, whole, by the certificate's key that signed
    the installed file."""
    key = signer_key(installed)
    return key is not None and whole(path) and signer_key(path) == key
