"""The frame-view add-on ("rodivaz") as the plug-in manager finds it in a
test HOME: its package folder under the configuration directory's `plugins`
folder and its switch in `plugins_state.json`."""

import json
import os
import shutil

from hostfix import REPO

PACKAGE = os.path.join(REPO, "internal", "bundle", "rodivaz")

# The add-on list reaches the frame-view switch once the add-on host is in
# this build; until then a host never turns the frame view on.
SWITCH_WIRED = True


def install_rodivaz(config_dir, enabled=True):
    """Puts the embedded rodivaz package into config_dir/plugins and sets its switch."""
    dst = os.path.join(config_dir, "plugins", "rodivaz")
    os.makedirs(os.path.dirname(dst), mode=0o700, exist_ok=True)
    shutil.rmtree(dst, ignore_errors=True)
    shutil.copytree(PACKAGE, dst)
    state_path = os.path.join(config_dir, "plugins_state.json")
    state = {}
    if os.path.exists(state_path):
        with open(state_path) as f:
            state = json.load(f)
    state["rodivaz"] = bool(enabled)
    with open(state_path, "w") as f:
        json.dump(state, f)
    os.chmod(state_path, 0o600)
