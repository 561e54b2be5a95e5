#!/usr/bin/env python3
"""Table-driven tests for scripts/check_includes.py, run against small fixture trees."""

from __future__ import annotations

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECKER = Path(__file__).resolve().parents[2] / "scripts" / "check_includes.py"
ORDER_LINE = "`app → server → heartbeat → tray → modules → sdk → broker → net → datafile → device → log → platform`"
GOOD_README = f"# Fixture\n\nFolders include only downward: {ORDER_LINE}\n"

# Each case: files to write (README.md gets GOOD_README unless given), expected
# exit status, text the output must contain, and text it must not contain.
CASES = [
    dict(
        name="downward_include_passes",
        files={
            "src/server/Http.cc": '#include "device/Settings.h"\n#include "log/Log.h"\n',
            "src/device/Settings.h": '#include "platform/File.h"\n',
            "src/log/Log.h": "",
            "src/platform/File.h": "",
        },
        rc=0,
        contains=["include order: 4 files checked, 0 violations"],
    ),
    dict(
        name="own_folder_include_passes",
        files={
            "src/device/Settings.cc": '#include "device/Settings.h"\n',
            "src/device/Settings.h": '#include "device/detail/Keys.h"\n',
            "src/device/detail/Keys.h": "",
        },
        rc=0,
        contains=["0 violations"],
    ),
    dict(
        name="platform_back_end_folders_belong_to_platform",
        files={
            "src/platform/Event.h": "",
            "src/platform/posix/Queue.h": "",
            "src/platform/posix/Event.cc": '#include "platform/Event.h"\n#include "platform/posix/Queue.h"\n',
            "src/platform/win32/Win32.h": "",
            "src/platform/win32/Event.cc": '#include "platform/Event.h"\n#include "platform/win32/Win32.h"\n',
            "src/platform/win32/Log.cc": '#include "log/Log.h"\n',
            "src/log/Log.h": "",
        },
        rc=1,
        contains=['src/platform/win32/Log.cc:1: includes "log/Log.h": log is above platform in the order', "1 violations"],
    ),
    dict(
        name="upward_include_fails_with_file_and_line",
        files={
            "src/device/Device.cc": '// the line below points the wrong way\n\n#  include "modules/Table.h"\n',
            "src/modules/Table.h": "",
        },
        rc=1,
        contains=['src/device/Device.cc:3: includes "modules/Table.h": modules is above device in the order', "1 violations"],
    ),
    dict(
        name="two_folder_loop_is_reported",
        files={
            "src/app/App.cc": '#include "server/Http.h"\n',
            "src/server/Http.h": "",
            "src/server/Http.cc": '#include "server/Http.h"\n#include "app/Lock.h"\n',
            "src/app/Lock.h": "",
        },
        rc=1,
        contains=[
            "include loop between folders: app → server → app",
            'app → server: src/app/App.cc:1: includes "server/Http.h"',
            'server → app: src/server/Http.cc:2: includes "app/Lock.h"',
        ],
    ),
    dict(
        name="unknown_quoted_include_fails",
        files={"src/sdk/Api.cc": '#include "Api.h"\n#include "thirdparty/json.h"\n', "src/sdk/Api.h": ""},
        rc=1,
        contains=['src/sdk/Api.cc:2: includes "thirdparty/json.h": unknown include'],
        absent=['"Api.h": unknown include'],
    ),
    dict(
        name="angle_includes_ignored",
        files={"src/platform/File.cc": "#include <app/Whatever.h>\n#include <string>\n"},
        rc=0,
        contains=["0 violations"],
    ),
    dict(
        name="commented_includes_ignored",
        files={
            "src/log/Log.cc": '// #include "app/App.h"\n/* old:\n#include "server/Http.h"\n*/\n',
        },
        rc=0,
        contains=["0 violations"],
    ),
    dict(
        name="file_in_unlisted_folder_fails",
        files={"src/extras/Thing.cc": '#include "log/Log.h"\n', "src/log/Log.h": ""},
        rc=1,
        contains=['src/extras/Thing.cc: folder not in the order: "extras"'],
    ),
    dict(
        name="file_directly_in_src_fails",
        files={"src/main.cc": '#include "app/App.h"\n', "src/app/App.h": ""},
        rc=1,
        contains=["src/main.cc: folder not in the order"],
    ),
    dict(
        name="readme_without_order_line_fails",
        files={"README.md": "# Fixture\n\napp → server → log\n", "src/log/Log.h": ""},
        rc=1,
        contains=["README.md: does not contain the include order line"],
    ),
    dict(
        name="readme_with_order_line_passes",
        files={"README.md": GOOD_README, "src/log/Log.h": ""},
        rc=0,
        contains=["include order: 1 files checked, 0 violations"],
    ),
]


def run_checker(root: Path, *extra: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, str(CHECKER), "--root", str(root), *extra],
        capture_output=True,
        text=True,
        encoding="utf-8",
        timeout=60,
    )


class CheckIncludesTest(unittest.TestCase):
    def test_missing_src_is_usage_error(self):
        with tempfile.TemporaryDirectory() as tmp:
            result = run_checker(Path(tmp))
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)

    def test_readme_option_overrides_default(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            (root / "src" / "log").mkdir(parents=True)
            (root / "README.md").write_text("no order here\n", encoding="utf-8")
            (root / "docs.md").write_text(GOOD_README, encoding="utf-8")
            result = run_checker(root, "--readme", str(root / "docs.md"))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


def make_case_test(case: dict):
    def test(self: CheckIncludesTest) -> None:
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            files = {"README.md": GOOD_README, **case["files"]}
            for rel, text in files.items():
                path = root / rel
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(text, encoding="utf-8")
            (root / "src").mkdir(exist_ok=True)
            result = run_checker(root)
        output = result.stdout + result.stderr
        self.assertEqual(result.returncode, case["rc"], output)
        for text in case.get("contains", []):
            self.assertIn(text, output)
        for text in case.get("absent", []):
            self.assertNotIn(text, output)

    return test


for _case in CASES:
    setattr(CheckIncludesTest, f"test_{_case['name']}", make_case_test(_case))


if __name__ == "__main__":
    unittest.main()
