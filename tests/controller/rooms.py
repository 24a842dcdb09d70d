"""Makes the controller's rooms importable from the tests beside this file:
the folder of the controller under test (VELPOW_CONTROLLER), or the source."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CONTROLLER = os.environ.get("VELPOW_CONTROLLER", os.path.join(HERE, "..", "..", "src", "controller", "controller.py"))
sys.path.insert(0, os.path.dirname(os.path.realpath(CONTROLLER)))
