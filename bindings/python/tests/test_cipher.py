"""The packet cipher against OpenSSL's AES-ECB with PKCS#7 padding."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher as OpenSSLCipher
from cryptography.hazmat.primitives.ciphers import algorithms, modes

import dravik
from dravik import CipherError


def openssl_encrypt(key: bytes, data: bytes) -> bytes:
    padder = padding.PKCS7(128).padder()
    padded = padder.update(data) + padder.finalize()
    enc = OpenSSLCipher(algorithms.AES(key), modes.ECB()).encryptor()
    return enc.update(padded) + enc.finalize()


def openssl_decrypt(key: bytes, packet: bytes) -> bytes:
    dec = OpenSSLCipher(algorithms.AES(key), modes.ECB()).decryptor()
    padded = dec.update(packet) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(padded) + unpadder.finalize()


@pytest.mark.parametrize("key_bytes", [16, 24, 32])
def test_round_trip_matches_openssl(key_bytes: int) -> None:
    key = os.urandom(key_bytes)
    with dravik.Cipher(key) as cipher:
        for n in [0, 1, 15, 16, 17, 31, 32, 160, 320, 1000, 4095]:
            plaintext = os.urandom(n)
            packet = cipher.encrypt(plaintext)
            assert len(packet) == 16 * (n // 16 + 1) == cipher.ciphertext_length(n)
            assert packet == openssl_encrypt(key, plaintext)
            assert cipher.decrypt(packet) == plaintext
            assert cipher.decrypt(openssl_encrypt(key, plaintext)) == plaintext
            assert openssl_decrypt(key, packet) == plaintext


def test_bytes_like_inputs() -> None:
    key = bytes(range(32))
    with dravik.Cipher(bytearray(key)) as cipher:
        packet = cipher.encrypt(memoryview(b"hello"))
        assert cipher.decrypt(bytearray(packet)) == b"hello"


def test_rejected_packets_raise() -> None:
    key = os.urandom(32)
    with dravik.Cipher(key) as cipher:
        for bad in [b"", b"x" * 15, b"x" * 17, b"x" * 4112]:
            with pytest.raises(CipherError):
                cipher.decrypt(bad)
        # A pad byte of 0 or above 16 in the last block is rejected, for one and for two blocks.
        raw = OpenSSLCipher(algorithms.AES(key), modes.ECB()).encryptor()
        zero_pad = raw.update(bytes(16))
        high_pad = raw.update(bytes(15) + b"\x11")
        for last in (zero_pad, high_pad):
            with pytest.raises(CipherError):
                cipher.decrypt(last)
            with pytest.raises(CipherError):
                cipher.decrypt(openssl_encrypt(key, b"a" * 16)[:16] + last)
        # "0" from the library is also an empty plaintext: that one is not an error.
        assert cipher.decrypt(cipher.encrypt(b"")) == b""


def test_limits() -> None:
    with dravik.Cipher(os.urandom(16)) as cipher:
        assert cipher.max_plaintext == 4095
        with pytest.raises(ValueError):
            cipher.encrypt(bytes(4096))
    with pytest.raises(ValueError):
        dravik.Cipher(os.urandom(20))
    with pytest.raises(ValueError):
        dravik.Cipher(os.urandom(16), block_bits=64)


@pytest.mark.parametrize("block_bits", [192, 256])
def test_rijndael_blocks(block_bits: int) -> None:
    with dravik.Cipher(os.urandom(32), block_bits=block_bits) as cipher:
        block = block_bits // 8
        for n in [0, 1, block - 1, block, cipher.max_plaintext]:
            data = os.urandom(n)
            packet = cipher.encrypt(data)
            assert len(packet) == block * (n // block + 1)
            assert cipher.decrypt(packet) == data


def test_closed_cipher_raises_and_closes_twice() -> None:
    cipher = dravik.Cipher(os.urandom(32))
    cipher.close()
    cipher.close()
    assert cipher.closed
    with pytest.raises(dravik.ClosedError):
        cipher.encrypt(b"x")
    with pytest.raises(dravik.ClosedError):
        cipher.decrypt(bytes(16))


def test_cipher_needs_no_numpy() -> None:
    code = (
        "import sys; sys.modules['numpy'] = None\n"
        "import dravik\n"
        "c = dravik.Cipher(bytes(32)); p = c.encrypt(b'voice'); assert c.decrypt(p) == b'voice'; c.close()\n"
        "assert sys.modules['numpy'] is None\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)
