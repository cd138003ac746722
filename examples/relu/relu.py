"""ReLU over a list of floats: the baseline version of the example operator.

Pure Python, so the example harnesses run on any machine. A real operator
file would hold a Triton kernel and its PyTorch-facing wrapper.
"""


def relu(values):
    out = []
    for value in values:
        out.append(max(value, 0.0))
    return out
