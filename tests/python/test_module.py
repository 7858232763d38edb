import orvanta


def test_imports():
    assert orvanta._orvanta is not None
