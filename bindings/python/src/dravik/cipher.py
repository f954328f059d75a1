"""The packet cipher (dravikclient/crypt.h): AES-ECB over PKCS#7-padded packets.

Needs no numpy. A :class:`Cipher` holds one native handle per direction, both
keyed with the same key, so it both encrypts and decrypts; make one per key.
"""

from __future__ import annotations

import ctypes
from typing import Tuple, Union

from . import _native
from ._resource import NativeObject
from .errors import CipherError

__all__ = ["Cipher", "CipherError", "MAX_PACKET_BYTES", "ciphertext_length", "max_plaintext_length"]

BytesLike = Union[bytes, bytearray, memoryview]

MAX_PACKET_BYTES = 4096
_KEY_BITS = {16: 128, 24: 192, 32: 256}
_BLOCK_BITS = (128, 192, 256)
_u8p = ctypes.POINTER(ctypes.c_uint8)


def ciphertext_length(plaintext_length: int, block_bits: int = 128) -> int:
    """Bytes the cipher writes for a plaintext: B * (n // B + 1) with B the block in bytes."""
    block = block_bits // 8
    return block * (plaintext_length // block + 1)


def max_plaintext_length(block_bits: int = 128) -> int:
    """Longest plaintext whose padded length fits a 4096-byte packet."""
    block = block_bits // 8
    return (MAX_PACKET_BYTES // block) * block - 1


def _release(handles: Tuple[int, int]) -> None:
    lib = _native.client()
    for h in handles:
        lib.crypt_aes_destroy(h)  # wipes the key schedule


class Cipher(NativeObject):
    """AES (Rijndael) packet cipher for one key.

    ``Cipher(key)`` with a 16-, 24- or 32-byte key; ``block_bits`` 128 (AES,
    the packet format; OpenSSL's AES-ECB with padding gives the same bytes),
    or 192/256 for the Rijndael blocks. :meth:`encrypt` and :meth:`decrypt`
    take and return bytes. Encrypt and decrypt may run on several threads at
    once (the native calls only read the key schedules).
    """

    _what = "cipher"

    def __init__(self, key: BytesLike, *, block_bits: int = 128) -> None:
        key = bytes(key)
        if len(key) not in _KEY_BITS:
            raise ValueError(f"key must be 16, 24 or 32 bytes (got {len(key)})")
        if block_bits not in _BLOCK_BITS:
            raise ValueError("block_bits must be 128, 192 or 256")
        lib = _native.client()
        bits = _KEY_BITS[len(key)]
        enc = lib.crypt_aes_create(bits, block_bits)
        if not enc:
            raise MemoryError("crypt_aes_create failed")
        dec = lib.crypt_aes_create(bits, block_bits)
        if not dec:
            lib.crypt_aes_destroy(enc)
            raise MemoryError("crypt_aes_create failed")
        key_ptr = ctypes.cast(ctypes.c_char_p(key), _u8p)
        lib.crypt_aes_setEncryptKey(enc, key_ptr)
        lib.crypt_aes_setDecryptKey(dec, key_ptr)
        self.block_bits = block_bits
        self.key_bits = bits
        self._block = block_bits // 8
        super().__init__((enc, dec), _release)

    @property
    def max_plaintext(self) -> int:
        return max_plaintext_length(self.block_bits)

    def ciphertext_length(self, plaintext_length: int) -> int:
        return ciphertext_length(plaintext_length, self.block_bits)

    def encrypt(self, plaintext: BytesLike) -> bytes:
        """The padded, enciphered packet (``ciphertext_length(len(plaintext))`` bytes).

        ValueError when the plaintext is longer than :attr:`max_plaintext`;
        CipherError when the library refuses (it returns -1, e.g. for a
        handle that has no usable key)."""
        data = bytes(plaintext)
        n = len(data)
        if n > self.max_plaintext:
            raise ValueError(f"plaintext of {n} bytes exceeds the packet limit of {self.max_plaintext}")
        out = ctypes.create_string_buffer(self.ciphertext_length(n))
        with self._lock:
            enc, _ = self._live()
            status = _native.client().crypt_aes_encrypt(
                enc, ctypes.cast(ctypes.c_char_p(data), _u8p), ctypes.cast(out, _u8p), n
            )
        if status != 0:
            raise CipherError(f"the cipher refused to encrypt ({status})")
        return out.raw

    def decrypt(self, packet: BytesLike) -> bytes:
        """The plaintext of a packet; CipherError when the packet is rejected.

        The library returns 0 both for a rejected packet and for an empty
        plaintext. For packets of two or more blocks 0 can only mean
        rejection. For a one-block packet X the binding asks again with the
        packet X X: its last block is the same, and its result is one block
        exactly when X's pad byte is the block length, i.e. when X holds an
        empty plaintext (``b""``); otherwise X is rejected. Only the last pad
        byte is checked (as in the library); ECB with padding authenticates
        nothing."""
        data = bytes(packet)
        n = len(data)
        if n == 0 or n % self._block or n > MAX_PACKET_BYTES:
            raise CipherError(
                f"a packet is a positive multiple of {self._block} bytes up to {MAX_PACKET_BYTES} (got {n})"
            )
        lib = _native.client()
        out = ctypes.create_string_buffer(max(n, 2 * self._block))
        with self._lock:
            _, dec = self._live()
            got = lib.crypt_aes_decrypt(dec, ctypes.cast(ctypes.c_char_p(data), _u8p), ctypes.cast(out, _u8p), n)
            if got == 0 and n == self._block:
                twice = data + data
                again = lib.crypt_aes_decrypt(
                    dec, ctypes.cast(ctypes.c_char_p(twice), _u8p), ctypes.cast(out, _u8p), 2 * n
                )
                ctypes.memset(out, 0, len(out))
                if again == n:
                    return b""
        if got <= 0 or got > n:
            raise CipherError("packet rejected (bad padding)")
        return out.raw[:got]
