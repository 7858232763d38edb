"""The main orvanta workflow, as far as it is built."""
import orvanta

print("orvanta", orvanta.__version__)
