import torch
import pelmorakit as pk
import pelmorakit.torch as pkt

target = torch.from_numpy(pk.load_png("examples/target.png")[..., :3])
drawing = pkt.Drawing(pk.fit.initial_scene(target.numpy(), num_shapes=12, seed=0),
                      trainable={"points", "color"})
optimizer = torch.optim.Adam([{"params": drawing.parameters_of("points"), "lr": 0.5},
                              {"params": drawing.parameters_of("color"), "lr": 0.01}])
for step in range(40):
    optimizer.zero_grad()
    image = drawing(64, 64, seed=step, background="white")
    loss = ((image[..., :3] - target) ** 2).mean()
    loss.backward()
    optimizer.step()
    drawing.clamp_colors_()
print(f"loss after {step + 1} steps: {loss.item():.4f}")
drawing.save_svg("fit_torch.svg")
