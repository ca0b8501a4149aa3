"""The guide for publishers (docs/publishing.md), run as written: its
example's commands build a release in a scratch folder, the stand-in service
publishes what they made, and the launcher installs it. A guide that no
longer yields an installable release fails here. The example builds the
amd64 package; the arm64 one is built by the same lines with arm64 in its
name, which is what an arm64 launcher is given."""

import re
import subprocess

from conftest import ARCH, OPENING, ROOT
from releases import COMPLETE, DOWNLOADS, FOUND, MATCHES, listing, run
from standin import release

START = "<!-- publish-example -->"
END = "<!-- /publish-example -->"


def example_commands():
    guide = (ROOT / "docs" / "publishing.md").read_text()
    block = guide[guide.index(START) + len(START):guide.index(END)]
    fenced = re.fullmatch(r"\s*```sh\n(.*?)```\s*", block, re.S)
    assert fenced, "the example is one ```sh block between its markers"
    assert "_linux_amd64.zip" in fenced.group(1)
    return fenced.group(1).replace("_linux_amd64.zip", f"_linux_{ARCH}.zip")


def test_the_published_example_installs(install, service, tmp_path):
    work = tmp_path / "publish"
    dist = work / "dist"
    (dist / "lib").mkdir(parents=True)
    (dist / "morvena-deploy").write_text("deploy 1.4.0")
    (dist / "morvena-launcher").write_text("launcher 1.4.0")
    (dist / "start.sh").write_text("#!/bin/sh\necho from the release\n")
    (dist / "lib/data.bin").write_bytes(bytes(range(256)) * 64)
    subprocess.run(["sh", "-eu", "-c", example_commands()], cwd=work,
                   check=True, timeout=60)

    # The assets are whatever the commands made, under the names they gave.
    made = sorted(p for p in work.iterdir() if p.is_file())
    assert [p.suffix for p in made] == [".zip", ".md5"]
    package, checksum = made
    tag = "v1.4.0"
    assets = []
    for asset in made:
        url = f"{DOWNLOADS}/{tag}/{asset.name}"
        service.answer(url, asset.read_bytes())
        assets.append((asset.name, url))
    listing(service, release(tag, assets))

    folder = install.folder
    (folder / "start.sh").write_text("#!/bin/sh\nexec ./morvena-deploy\n")
    running = install.exe.read_bytes()
    install.archive.write_bytes(package.read_bytes())

    assert run(install, service) == OPENING + [FOUND, MATCHES, COMPLETE]
    assert service.requested(f"{DOWNLOADS}/{tag}/{checksum.name}")
    assert not install.archive.exists()
    assert (folder / "morvena-deploy").read_text() == "deploy 1.4.0"
    assert (folder / "lib/data.bin").read_bytes() == bytes(range(256)) * 64
    assert (folder / "start.sh").read_text() == (
        "#!/bin/sh\nexec ./morvena-deploy\n")
    assert install.exe.read_bytes() == running
    assert (folder / "morvena-launcher.updated").read_text() == "launcher 1.4.0"
    assert sorted(p.name for p in folder.iterdir()) == [
        "lib", "morvena-deploy", "morvena-launcher", "morvena-launcher.updated",
        "start.sh"]
