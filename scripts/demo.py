"""Shows one whole update: a demo install folder, an update archive, the
stand-in release service publishing its checksum, the launcher's run, and
the installed files afterwards.

    demo.py LAUNCHER FOLDER [ARCH]

ARCH names the launcher's architecture in the release's packages (amd64 by
default, arm64); the launcher runs under MORVENA_EMULATOR when that is set
(qemu-aarch64-static, say)."""

import hashlib
import io
import os
import random
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import standin  # noqa: E402

DOWNLOADS = "https://github.com/talsevin/morvena-vureva/releases/download/v1.3.0"


def make_archive(launcher_name):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("morvena-vevuve-1.3.0/", "")
        z.writestr("morvena-vevuve-1.3.0/VERSION", "1.3.0\n")
        z.writestr("morvena-vevuve-1.3.0/start.sh", "#!/bin/sh\necho new\n")
        z.writestr(f"morvena-vevuve-1.3.0/{launcher_name}", "new launcher\n")
        z.writestr("morvena-vevuve-1.3.0/lib/assets.dat", random.Random(1).randbytes(1 << 16))
    return buf.getvalue()


def show(folder):
    for path in sorted(folder.rglob("*")):
        kind = "/" if path.is_dir() else f"  ({path.stat().st_size} bytes)"
        print(f"  {path.relative_to(folder)}{kind}")


def main():
    launcher = Path(sys.argv[1])
    demo = Path(sys.argv[2])
    arch = sys.argv[3] if len(sys.argv) > 3 else "amd64"
    emulator = os.environ.get("MORVENA_EMULATOR", "").split()
    shutil.rmtree(demo, ignore_errors=True)
    folder = demo / "Morvena Vevuve"
    folder.mkdir(parents=True)
    exe = folder / launcher.name
    shutil.copy2(launcher, exe)
    (folder / "VERSION").write_text("1.2.0\n")
    (folder / "start.sh").write_text("#!/bin/sh\necho kept as it was\n")
    archive = make_archive(launcher.name)
    (folder / "morvena-update.zip").write_bytes(archive)

    package = f"morvena-vevuve_1.3.0_linux_{arch}.zip"
    md5_url = f"{DOWNLOADS}/{package}.md5"
    checksum = f"{hashlib.md5(archive).hexdigest()}  {package}\n".encode()
    listing = [standin.release("v1.3.0", [(package, f"{DOWNLOADS}/{package}"),
                                          (f"{package}.md5", md5_url)])]
    service, env = standin.start(listing, {md5_url: checksum})
    try:
        print(f"Install folder before the run: {folder}")
        show(folder)
        print(f"\n$ {' '.join([*emulator, './' + exe.name])}")
        sys.stdout.flush()
        subprocess.run([*emulator, str(exe)],
                       env={**os.environ, **env}, check=True, timeout=120)
        print("\nInstall folder after the run:")
        show(folder)
        print("\nstart.sh, left alone:", (folder / "start.sh").read_text()
              .splitlines()[-1])
        print("VERSION, updated:", (folder / "VERSION").read_text().strip())
        print("Requests the stand-in release service answered:")
        for request in service.requests:
            print(f"  GET {request.url}")
    finally:
        service.close()


if __name__ == "__main__":
    main()
