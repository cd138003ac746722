"""ReLU over a list of floats: a faster version of relu.py with the same
results (a comprehension instead of append and max calls)."""


def relu(values):
    return [value if value > 0.0 else 0.0 for value in values]
