"""Classes a test trusts through TOLVAR_PICKLE_ALLOW: pickled the default way
(NEWOBJ, or copyreg._reconstructor at protocols 0 and 1, and BUILD with the
instance dictionary) and through their own __setstate__ and __slots__."""


class Point:
    def __init__(self, x, y):
        self.x, self.y = x, y

    def __eq__(self, other):
        return type(other) is Point and (self.x, self.y) == (other.x, other.y)


class Slotted:
    __slots__ = ("a", "b")

    def __init__(self, a, b):
        self.a, self.b = a, b

    def __eq__(self, other):
        return type(other) is Slotted and (self.a, self.b) == (other.a, other.b)


class Stated:
    def __init__(self, value):
        self.value = value

    def __getstate__(self):
        return [self.value]

    def __setstate__(self, state):
        self.value = state[0]

    def __eq__(self, other):
        return type(other) is Stated and self.value == other.value
