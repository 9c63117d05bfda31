"""Simulated Android devices speaking the adb device protocol."""
