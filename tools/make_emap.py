"""Write src/brimlet/face/emap.npy, the identity projection matrix that load_emap() ships.

Rows are embedding elements, columns the swap network's identity input. A swap network trained with its own
projection needs that network's matrix here; without one, the package ships the 512 x 512 unit matrix, which
hands the normalised embedding to the network unchanged.
"""

from pathlib import Path

import numpy as np

TARGET = Path(__file__).resolve().parent.parent / "src" / "brimlet" / "face" / "emap.npy"

if __name__ == "__main__":
    np.save(TARGET, np.eye(512, dtype=np.float32))
    print(TARGET)
