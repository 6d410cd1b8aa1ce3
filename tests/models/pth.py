"""Tiny real PyTorch upscaling models that spandrel recognises, saved as state dicts with random weights."""


def save_compact(path, seed, num_feat=4, num_conv=1):
    """An x2 SRVGG ("RealESRGAN Compact") network saved at ``path``; returns the path as a str."""
    import torch
    from spandrel.architectures.Compact import Compact

    torch.manual_seed(seed)
    net = Compact(num_in_ch=3, num_out_ch=3, num_feat=num_feat, num_conv=num_conv, upscale=2)
    torch.save(net.state_dict(), path)
    return str(path)
