#!/usr/bin/env python3
"""Writes release listings near the lookup's 32 MiB bound, one file per
shape, for bench/listing_decode.cc to time:

    bench/listing_shapes.py DIR [SHAPE...]

Each listing holds the release that counts (an amd64 package and its
checksum asset) somewhere in a shape that stresses one part of the decode:
many small values, many assets, long strings, deep nesting, white space.
Without SHAPE every shape is written; the file names are the shape names
with ".json". Deterministic: the same bytes on every run.
"""

import json
import sys
from pathlib import Path

BOUND = 32 << 20

RELEASE = {
    "tag_name": "v1.2.0",
    "prerelease": False,
    "assets": [
        {"name": "morvena_1.2.0_linux_amd64.zip",
         "browser_download_url": "https://example.test/amd64.zip"},
        {"name": "morvena_1.2.0_linux_amd64.zip.md5",
         "browser_download_url": "https://example.test/amd64.zip.md5"},
    ],
}


def release(**changes):
    return json.dumps(dict(RELEASE, **changes)).encode()


def count(room, unit):
    """How many `unit`s fill the bound after `room` bytes, with a little to
    spare."""
    return (BOUND - room - 64) // len(unit)


def fill(head, unit, tail):
    return head + unit * count(len(head) + len(tail), unit) + tail


def member(key, head, unit, tail):
    """The release, with a member before its own whose value fills the
    bound."""
    start = b"[{" + json.dumps(key).encode() + b":" + head
    return fill(start, unit, tail + b"," + release()[1:] + b"]")


def many_assets():
    head, found, tail = release().partition(b'"assets": [')
    assert found
    return fill(b"[" + head + found,
                b'{"name":"f1","browser_download_url":"u1"},', tail + b"]")


def long_tag_chosen():
    head, found, tail = release(tag_name="").partition(b'"tag_name": ""')
    assert found
    return fill(b'[' + head + b'"tag_name": "', b"v", b'"' + tail + b"]")


def long_asset_field(field, name):
    head, found, tail = release().partition(b'"assets": [')
    assert found
    asset = {"name": name, "browser_download_url": "u"}
    asset[field] = ""
    before, _, after = json.dumps(asset).encode().partition(b'""')
    return fill(b"[" + head + found + before + b'"', b"x",
                b'"' + after + b"," + tail + b"]")


def nested_arrays():
    head, tail = b'[{"x":', b"," + release()[1:] + b"]"
    n = count(len(head) + len(tail), b"[]")
    return head + b"[" * n + b"]" * n + tail


def repeated_keys(unit):
    head = release()[:-1]
    return fill(b"[" + head + b",", unit, b'"tag_name": "v1.2.0"}]')


SHAPES = {
    # The release, then 11 million empty objects.
    "empty_objects": lambda: fill(b"[" + release(), b",{}", b"]"),
    # 6.7 million nulls, then the release.
    "nulls": lambda: fill(b"[null", b",null", b"," + release() + b"]"),
    # 780,000 assets before the release's own.
    "many_assets": many_assets,
    "prereleases_first": lambda: fill(
        b"[", b'{"tag_name":"v1.2.0-rc","prerelease":true,"assets":[{"name":'
        b'"morvena_amd64.zip","browser_download_url":"u"}]},', release() + b"]"),
    "spaces_between": lambda: fill(b"[" + release() + b",", b" ", b"{}]"),
    "ignored_string": lambda: member("body", b'"', b"x", b'"'),
    "ignored_escapes": lambda: member("body", b'"', b"\\u00e9\\n", b'"'),
    "ignored_utf8": lambda: member("body", b'"', "é€😀".encode(), b'"'),
    "nested_arrays": nested_arrays,
    "ignored_nulls": lambda: member("x", b"[null", b",null", b"]"),
    "ignored_numbers": lambda: member("x", b"[0", b",-12.5e+3", b"]"),
    "long_tag_chosen": long_tag_chosen,
    "long_package_address": lambda: long_asset_field(
        "browser_download_url", "morvena_linux_amd64.zip"),
    "repeated_assets_keys": lambda: repeated_keys(
        b'"assets":[{"name":"a_amd64.zip","browser_download_url":"u"}],'),
    "repeated_tag_keys": lambda: repeated_keys(b'"tag_name":"v0",'),
}


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name in sys.argv[2:] or SHAPES:
        body = SHAPES[name]()
        assert BOUND * 0.95 < len(body) <= BOUND, (name, len(body))
        (out / (name + ".json")).write_bytes(body)
        print(f"{name}: {len(body)} bytes")


if __name__ == "__main__":
    main()
