"""Invoker construction of the stand-in."""

from brenlo_inference.invoker import LMInvoker

built = []


def build_lm_invoker(model_id, credentials=None, config=None):
    invoker = LMInvoker(model_id, credentials, config)
    built.append({"model_id": model_id, "credentials": credentials, "config": config})
    return invoker
