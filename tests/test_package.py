import importlib.metadata
import subprocess
import sys
from pathlib import Path

import tolvar


def test_submodules_are_importable_by_dotted_name():
    import tolvar.core
    import tolvar.core.config
    import tolvar.core.constants
    import tolvar.core.env_vars
    import tolvar.core.session

    assert tolvar.core.session is sys.modules["tolvar.core.session"]
    assert tolvar.core.env_vars is tolvar.env_vars
    assert tolvar.core.ZenohConfig is tolvar.core.config.ZenohConfig is tolvar.ZenohConfig
    assert tolvar.UNSET is tolvar.core.constants.UNSET
    assert tolvar.__version__ == "0.1.0"


def test_core_exports():
    assert tolvar.core.__all__ == [
        "ZenohConfig", "SessionManager", "get_session", "get_session_manager",
        "cleanup_session", "get_active_topics", "get_active_services"]
    assert tolvar.core.constants.__all__ == ["UNSET"]
    for name in tolvar.core.__all__:
        assert getattr(tolvar, name) is getattr(tolvar.core, name)


def test_import_opens_no_session():
    code = "import tolvar; m = tolvar.get_session_manager(); print(m._session, m._reference_count)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["None", "0"]


def test_failed_import_leaves_nothing_behind_and_can_be_retried():
    code = (
        "import sys\n"
        "sys.modules['loguru'] = None\n"
        "try:\n"
        "    import tolvar\n"
        "except ImportError as e:\n"
        "    print('failed', type(e).__name__)\n"
        "print(sorted(k for k in sys.modules if k.split('.')[0] == 'tolvar'))\n"
        "del sys.modules['loguru']\n"
        "import tolvar.core.session\n"
        "print('ok', tolvar.__version__)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["failed ModuleNotFoundError", "[]", "ok 0.1.0"]


def test_distribution_metadata():
    # What the wheel carried: the licence, its classifiers, the README as the
    # long description, the stubs beside the module.
    root = Path(__file__).resolve().parent.parent
    meta = importlib.metadata.metadata("tolvar")
    assert meta["License-Expression"] == "Apache-2.0"
    assert meta.get_all("License-File") == ["LICENSE"]
    classifiers = meta.get_all("Classifier")
    for expected in ("Programming Language :: Python :: 3.12", "Programming Language :: Python :: 3.13",
                     "Operating System :: POSIX :: Linux", "Topic :: System :: Networking", "Typing :: Typed"):
        assert expected in classifiers
    assert meta["Description-Content-Type"] == "text/markdown"
    assert meta.get_payload() == (root / "README.md").read_text()
    files = {str(f): f for f in importlib.metadata.files("tolvar")}
    licence = files["tolvar-0.1.0.dist-info/licenses/LICENSE"].locate().read_text()
    assert licence == (root / "LICENSE").read_text()
    assert "Apache License" in licence and "Version 2.0, January 2004" in licence
